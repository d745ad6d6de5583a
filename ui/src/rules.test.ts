import { describe, expect, it } from 'vitest';
import { formatHotkey, hotkeyFromEvent, type KeyLike } from './hotkeys';
import { baseName, draftNameFor, toSliderValue, visibleSounds } from './sounds';
import { looksVirtual, sortVirtualFirst } from './devices';
import { DEFAULT_SETTINGS, isMixingEnabled, mergeSettings, type Settings, type Sound } from './library';

describe('formatHotkey', () => {
  it.each([
    ['Ctrl+Shift+KeyA', 'Ctrl+Shift+A'],
    ['Alt+Digit7', 'Alt+7'],
    ['Super+ArrowLeft', 'Super+Left'],
    ['Ctrl+F5', 'Ctrl+F5'],
    ['Shift+Numpad1', 'Shift+Numpad1'],
    ['Space', 'Space'],
    ['Escape', 'Escape'],
    ['KeyboardLayout', 'boardLayout'], // a prefix match, not a whole-word one
    ['', ''],
    [undefined, ''],
    [null, ''],
  ])('%s shows as %s', (hotkey, shown) => {
    expect(formatHotkey(hotkey)).toBe(shown);
  });
});

describe('hotkeyFromEvent', () => {
  const key = (code: string, mods: Partial<KeyLike> = {}): KeyLike => ({
    code,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    metaKey: false,
    ...mods,
  });
  it.each([
    [key('KeyA', { ctrlKey: true, shiftKey: true }), 'Ctrl+Shift+KeyA'],
    [key('KeyK', { altKey: true, ctrlKey: true }), 'Ctrl+Alt+KeyK'],
    [key('Digit1', { shiftKey: true }), 'Shift+Digit1'],
    [key('KeyQ', { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), 'Ctrl+Alt+Shift+Super+KeyQ'],
    [key('Escape'), 'Escape'],
    [key('F5'), 'F5'],
  ])('%o gives %s', (e, text) => {
    expect(hotkeyFromEvent(e)).toBe(text);
  });

  it.each(['ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'ShiftLeft', 'ShiftRight', 'MetaLeft', 'MetaRight', ''])(
    'a modifier alone or a key without a code (%j) gives nothing',
    (code) => {
      expect(hotkeyFromEvent(key(code, { shiftKey: true, ctrlKey: true }))).toBeNull();
    },
  );
});

describe('baseName', () => {
  it.each([
    ['C:\\Звуки\\Гудок.mp3', 'Гудок'],
    ['D:/clips/track.01.wav', 'track.01'],
    ['C:\\x\\.mp3', ''],
    ['C:\\x\\noext', 'noext'],
    ['C:\\x\\name.', 'name.'],
    ['/home/u/mixed\\sep/a.b.c', 'a.b'],
    ['plain.ogg', 'plain'],
    ['plain', 'plain'],
  ])('%s gives %s', (path, name) => {
    expect(baseName(path)).toBe(name);
  });
});

describe('draftNameFor', () => {
  it.each([
    [['C:\\Звуки\\Гудок.mp3'], 'Гудок'],
    [['C:\\Звуки\\Гудок.mp3', 'b.wav', 'c.flac'], 'Гудок + ещё 2'],
    [['a.mp3', 'b.wav'], 'a + ещё 1'],
  ])('%o gives %s', (paths, name) => {
    expect(draftNameFor(paths)).toBe(name);
  });
});

describe('visibleSounds', () => {
  const sound = (id: string, name: string, categoryId = 'general', path = `/s/${id}.mp3`): Sound => ({
    id,
    name,
    path,
    color: '#7c3aed',
    categoryId,
    volume: 1,
  });
  const library = [
    sound('1', 'кот мяукает'),
    sound('2', 'Большой Кот', 'memes'),
    sound('3', 'Собака', 'general', '/s/кот/собака.mp3'),
    sound('4', 'Airhorn LOUD', 'memes'),
    sound('5', 'ÉCOLE'),
  ];
  const ids = (list: Sound[]) => list.map((s) => s.id);

  it.each([
    ['no filter keeps stored order', null, '', ['1', '2', '3', '4', '5']],
    ['Cyrillic, any case, padded with spaces', null, '  КОТ ', ['1', '2']],
    ['the path is not searched', null, 'собака.mp3', []],
    ['Latin mixed case', null, 'airHORN', ['4']],
    ['accented capitals lower-case fully', null, 'école', ['5']],
    ['spaces only match everything in the category', 'general', '   ', ['1', '3', '5']],
    ['category then search', 'memes', 'кот', ['2']],
    ['a category with no match', 'memes', 'собака', []],
    ['an unknown category', 'nope', '', []],
  ])('%s', (_label, category, query, expected) => {
    expect(ids(visibleSounds(library, category, query))).toEqual(expected);
  });
});

describe('looksVirtual / sortVirtualFirst', () => {
  it.each([
    ['CABLE Input (VB-Audio Virtual Cable)', true],
    ['Voicemeeter Input', true],
    ['BlackHole 2ch', true],
    ['Monitor of Loopback', true],
    ['Виртуальный кабель', true],
    ['Invacuum speaker', true], // "vac" anywhere counts
    ['Speakers', false],
    ['Studio S32', false],
    ['', false],
  ])('%s → %s', (name, virtual) => {
    expect(looksVirtual(name)).toBe(virtual);
  });

  it('puts the virtual names first, each group in given order, without touching the input', () => {
    const given = ['Speakers', 'CABLE Input', 'Headphones', 'Voicemeeter Input', 'CABLE Input'];
    const copy = [...given];
    expect(sortVirtualFirst(given)).toEqual([
      'CABLE Input',
      'Voicemeeter Input',
      'CABLE Input',
      'Speakers',
      'Headphones',
    ]);
    expect(given).toEqual(copy);
  });
});

describe('mergeSettings and isMixingEnabled', () => {
  it.each<[string, unknown, Record<string, unknown>]>([
    ['absent gives the defaults', undefined, { ...DEFAULT_SETTINGS }],
    ['null gives the defaults', null, { ...DEFAULT_SETTINGS }],
    ['one stored member over the defaults', { masterVolume: 0.5 }, { ...DEFAULT_SETTINGS, masterVolume: 0.5 }],
    [
      'a stored null replaces a default',
      { primaryDevice: 'Speakers', micGain: 0.37, onboarded: true },
      { ...DEFAULT_SETTINGS, primaryDevice: 'Speakers', micGain: 0.37, onboarded: true },
    ],
    ['unknown members survive', { theme: 'dark' }, { ...DEFAULT_SETTINGS, theme: 'dark' }],
  ])('%s', (_label, stored, expected) => {
    expect(mergeSettings(stored)).toEqual(expected);
  });

  it('never hands out the shared defaults object', () => {
    const merged = mergeSettings(undefined);
    merged.masterVolume = 0.1;
    expect(DEFAULT_SETTINGS.masterVolume).toBe(0.8);
  });

  const withDevices = (micDevice: string | null, virtualDevice: string | null): Settings => ({
    ...DEFAULT_SETTINGS,
    micDevice,
    virtualDevice,
  });
  it.each([
    ['Mic', 'CABLE Input', true],
    ['Mic', null, false],
    [null, 'CABLE Input', false],
    ['', 'CABLE Input', false],
    ['Mic', '', false],
  ])('mic %s and virtual %s: mixing %s', (mic, virt, enabled) => {
    expect(isMixingEnabled(withDevices(mic, virt))).toBe(enabled);
  });
});

describe('toSliderValue', () => {
  it.each([
    [0.8, 100, 80],
    [0.29, 100, 29], // 28.999… in floating point
    [0.37, 100, 37],
    [0.005, 100, 1], // a half goes up
    [1, 100, 100],
    [0, 100, 0],
    [1.5, 100, 150],
    [0.574, 100, 57],
  ])('%f × %i shows %i', (fraction, scale, shown) => {
    expect(toSliderValue(fraction, scale)).toBe(shown);
  });
});
