// Virtual-key codes for the page's key names, the codes RegisterHotKey takes. Letters and digits
// are their characters' codes and the punctuation keys the VK_OEM_* of their US-layout position,
// which is where most layouts (Russian included) put those codes too.
#include <windows.h>

#include "platform/plugins/shortcut_keys.h"

namespace brimtala::plugins {
namespace {

constexpr uint8_t vk(int code) { return static_cast<uint8_t>(code); }

// The Brazilian keyboard's two extra keys, at the positions of IntlRo and NumpadComma; the
// toolchain's headers do not name them.
constexpr int kVkAbntC1 = 0xC1, kVkAbntC2 = 0xC2;

constexpr KeyName kKeys[] = {
    {"KeyA", 'A'}, {"KeyB", 'B'}, {"KeyC", 'C'}, {"KeyD", 'D'}, {"KeyE", 'E'}, {"KeyF", 'F'},
    {"KeyG", 'G'}, {"KeyH", 'H'}, {"KeyI", 'I'}, {"KeyJ", 'J'}, {"KeyK", 'K'}, {"KeyL", 'L'},
    {"KeyM", 'M'}, {"KeyN", 'N'}, {"KeyO", 'O'}, {"KeyP", 'P'}, {"KeyQ", 'Q'}, {"KeyR", 'R'},
    {"KeyS", 'S'}, {"KeyT", 'T'}, {"KeyU", 'U'}, {"KeyV", 'V'}, {"KeyW", 'W'}, {"KeyX", 'X'},
    {"KeyY", 'Y'}, {"KeyZ", 'Z'},
    {"Digit0", '0'}, {"Digit1", '1'}, {"Digit2", '2'}, {"Digit3", '3'}, {"Digit4", '4'},
    {"Digit5", '5'}, {"Digit6", '6'}, {"Digit7", '7'}, {"Digit8", '8'}, {"Digit9", '9'},
    {"F1", vk(VK_F1)}, {"F2", vk(VK_F2)}, {"F3", vk(VK_F3)}, {"F4", vk(VK_F4)},
    {"F5", vk(VK_F5)}, {"F6", vk(VK_F6)}, {"F7", vk(VK_F7)}, {"F8", vk(VK_F8)},
    {"F9", vk(VK_F9)}, {"F10", vk(VK_F10)}, {"F11", vk(VK_F11)}, {"F12", vk(VK_F12)},
    {"F13", vk(VK_F13)}, {"F14", vk(VK_F14)}, {"F15", vk(VK_F15)}, {"F16", vk(VK_F16)},
    {"F17", vk(VK_F17)}, {"F18", vk(VK_F18)}, {"F19", vk(VK_F19)}, {"F20", vk(VK_F20)},
    {"F21", vk(VK_F21)}, {"F22", vk(VK_F22)}, {"F23", vk(VK_F23)}, {"F24", vk(VK_F24)},
    {"Numpad0", vk(VK_NUMPAD0)}, {"Numpad1", vk(VK_NUMPAD1)}, {"Numpad2", vk(VK_NUMPAD2)},
    {"Numpad3", vk(VK_NUMPAD3)}, {"Numpad4", vk(VK_NUMPAD4)}, {"Numpad5", vk(VK_NUMPAD5)},
    {"Numpad6", vk(VK_NUMPAD6)}, {"Numpad7", vk(VK_NUMPAD7)}, {"Numpad8", vk(VK_NUMPAD8)},
    {"Numpad9", vk(VK_NUMPAD9)},
    {"NumpadAdd", vk(VK_ADD)}, {"NumpadSubtract", vk(VK_SUBTRACT)},
    {"NumpadMultiply", vk(VK_MULTIPLY)}, {"NumpadDivide", vk(VK_DIVIDE)},
    {"NumpadDecimal", vk(VK_DECIMAL)}, {"NumpadComma", vk(kVkAbntC2)},
    // Windows gives the numpad's Enter the main Enter's code and its "=" none: a hotkey cannot
    // tell them apart from other keys.
    {"NumpadEnter", 0}, {"NumpadEqual", 0},
    {"ArrowUp", vk(VK_UP)}, {"ArrowDown", vk(VK_DOWN)}, {"ArrowLeft", vk(VK_LEFT)},
    {"ArrowRight", vk(VK_RIGHT)},
    {"Space", vk(VK_SPACE)}, {"Enter", vk(VK_RETURN)}, {"Escape", vk(VK_ESCAPE)},
    {"Tab", vk(VK_TAB)}, {"Backspace", vk(VK_BACK)}, {"Delete", vk(VK_DELETE)},
    {"Insert", vk(VK_INSERT)}, {"Home", vk(VK_HOME)}, {"End", vk(VK_END)},
    {"PageUp", vk(VK_PRIOR)}, {"PageDown", vk(VK_NEXT)},
    {"Minus", vk(VK_OEM_MINUS)}, {"Equal", vk(VK_OEM_PLUS)}, {"BracketLeft", vk(VK_OEM_4)},
    {"BracketRight", vk(VK_OEM_6)}, {"Backslash", vk(VK_OEM_5)}, {"Semicolon", vk(VK_OEM_1)},
    {"Quote", vk(VK_OEM_7)}, {"Comma", vk(VK_OEM_COMMA)}, {"Period", vk(VK_OEM_PERIOD)},
    {"Slash", vk(VK_OEM_2)}, {"Backquote", vk(VK_OEM_3)}, {"IntlBackslash", vk(VK_OEM_102)},
    {"IntlRo", vk(kVkAbntC1)}, {"IntlYen", 0},
    {"PrintScreen", vk(VK_SNAPSHOT)}, {"ScrollLock", vk(VK_SCROLL)}, {"Pause", vk(VK_PAUSE)},
    {"ContextMenu", vk(VK_APPS)},
    {"MediaPlayPause", vk(VK_MEDIA_PLAY_PAUSE)}, {"MediaStop", vk(VK_MEDIA_STOP)},
    {"MediaTrackNext", vk(VK_MEDIA_NEXT_TRACK)}, {"MediaTrackPrevious", vk(VK_MEDIA_PREV_TRACK)},
    {"AudioVolumeMute", vk(VK_VOLUME_MUTE)}, {"AudioVolumeUp", vk(VK_VOLUME_UP)},
    {"AudioVolumeDown", vk(VK_VOLUME_DOWN)},
    // Older browsers' names of the volume keys.
    {"VolumeMute", vk(VK_VOLUME_MUTE)}, {"VolumeUp", vk(VK_VOLUME_UP)},
    {"VolumeDown", vk(VK_VOLUME_DOWN)},
};

}  // namespace

std::span<const KeyName> shortcut_keys() { return kKeys; }

}  // namespace brimtala::plugins
