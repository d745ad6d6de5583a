// Display form: the key part without its "Key", "Digit" or "Arrow" prefix.
export function formatHotkey(hotkey: string | null | undefined): string {
  if (!hotkey) return '';
  return hotkey
    .split('+')
    .map((part) => {
      if (part.startsWith('Key')) return part.slice(3);
      if (part.startsWith('Digit') || part.startsWith('Arrow')) return part.slice(5);
      return part;
    })
    .join('+');
}

export const MODIFIER_CODES = [
  'ControlLeft',
  'ControlRight',
  'AltLeft',
  'AltRight',
  'ShiftLeft',
  'ShiftRight',
  'MetaLeft',
  'MetaRight',
];

export interface KeyLike {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

// The physical key's code, not the typed character, so that a hotkey is the
// same under every keyboard layout. Null for a modifier pressed alone, and for
// a key the web view reports without a code (some media and vendor keys): it
// names no key, and would make an empty hotkey or a bare "Ctrl+".
export function hotkeyFromEvent(e: KeyLike): string | null {
  if (e.code === '' || MODIFIER_CODES.includes(e.code)) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  if (e.metaKey) parts.push('Super');
  parts.push(e.code);
  return parts.join('+');
}
