import { load, type Store } from './platform';
import { STORE_FILE } from './config';

export interface Category {
  id: string;
  name: string;
}

export interface Sound {
  id: string;
  name: string;
  path: string;
  color: string;
  categoryId: string;
  hotkey?: string;
  volume: number;
}

export interface Settings {
  primaryDevice: string | null;
  micDevice: string | null;
  virtualDevice: string | null;
  micGain: number;
  masterVolume: number;
  onboarded: boolean;
}

export const DEFAULT_CATEGORY: Category = { id: 'general', name: 'Общее' };

export const DEFAULT_SETTINGS: Settings = {
  primaryDevice: null,
  micDevice: null,
  virtualDevice: null,
  micGain: 1,
  masterVolume: 0.8,
  onboarded: false,
};

export interface Library {
  categories: Category[];
  sounds: Sound[];
  settings: Settings;
}

export function initialLibrary(): Library {
  return { categories: [DEFAULT_CATEGORY], sounds: [], settings: DEFAULT_SETTINGS };
}

export function isMixingEnabled(settings: Settings): boolean {
  return !!settings.micDevice && !!settings.virtualDevice;
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Stored members win; members the defaults do not know are kept, so that the
// next save writes them back.
export function mergeSettings(stored: unknown): Settings {
  if (stored === undefined || stored === null) return { ...DEFAULT_SETTINGS };
  return { ...DEFAULT_SETTINGS, ...(stored as Partial<Settings>) };
}

interface MemberRule {
  type: 'string' | 'number' | 'boolean';
  optional?: boolean; // may be absent
  nullable?: boolean; // may be null
}

const TEXT: MemberRule = { type: 'string' };

const CATEGORY_MEMBERS: Record<string, MemberRule> = { id: TEXT, name: TEXT };

const SOUND_MEMBERS: Record<string, MemberRule> = {
  id: TEXT,
  name: TEXT,
  path: TEXT,
  color: TEXT,
  categoryId: TEXT,
  hotkey: { type: 'string', optional: true, nullable: true },
  volume: { type: 'number' },
};

// Each member may be absent, the defaults fill in; null is a device name's "none".
const DEVICE: MemberRule = { type: 'string', optional: true, nullable: true };
const SETTINGS_MEMBERS: Record<string, MemberRule> = {
  primaryDevice: DEVICE,
  micDevice: DEVICE,
  virtualDevice: DEVICE,
  micGain: { type: 'number', optional: true },
  masterVolume: { type: 'number', optional: true },
  onboarded: { type: 'boolean', optional: true },
};

function fits(value: unknown, { type, optional, nullable }: MemberRule): boolean {
  if (value === undefined) return optional === true;
  if (value === null) return nullable === true;
  return typeof value === type;
}

// The first member that breaks its rule; members the rules do not know pass as they are.
function badMember(entry: Record<string, unknown>, rules: Record<string, MemberRule>): string | undefined {
  return Object.keys(rules).find((member) => !fits(entry[member], rules[member]));
}

// A record of the wrong JSON kind, a list entry that is not an object, or a member of the wrong
// type (a hand-edited file, say) would break the page as soon as it is drawn or sent; it is
// treated as a failed read, so nothing of it is taken and nothing is written over it.
function checkRecord(key: string, value: unknown, rules: Record<string, MemberRule>, list: boolean): void {
  if (value === undefined || value === null) return;
  const damaged = (detail = '') => `запись «${key}» в файле библиотеки повреждена${detail}`;
  if (list ? !Array.isArray(value) : !isPlainObject(value)) throw damaged();
  const entries = list ? (value as unknown[]) : [value];
  entries.forEach((entry, i) => {
    if (!isPlainObject(entry)) throw damaged(`: элемент ${i + 1} не объект`);
    const member = badMember(entry, rules);
    if (member === undefined) return;
    throw damaged(list ? `: у элемента ${i + 1} поле «${member}» не того типа` : `: поле «${member}» не того типа`);
  });
}

export interface LoadResult {
  // Absent when the file could not be opened or a record could not be read:
  // a later save must not put defaults over a library that is still on disk.
  store: Store | null;
  library: Library;
  error?: unknown;
}

export async function loadLibrary(): Promise<LoadResult> {
  let store: Store | null = null;
  try {
    store = await load(STORE_FILE);
    const categories = await store.get<unknown>('categories');
    checkRecord('categories', categories, CATEGORY_MEMBERS, true);
    const sounds = await store.get<unknown>('sounds');
    checkRecord('sounds', sounds, SOUND_MEMBERS, true);
    const settings = await store.get<unknown>('settings');
    checkRecord('settings', settings, SETTINGS_MEMBERS, false);
    return {
      store,
      library: {
        categories: (categories as Category[] | null | undefined) ?? [DEFAULT_CATEGORY],
        sounds: (sounds as Sound[] | null | undefined) ?? [],
        settings: mergeSettings(settings),
      },
    };
  } catch (error) {
    return { store: null, library: initialLibrary(), error };
  }
}

export type PersistRecords = Partial<Library>;

// Writes the given records in a fixed order, then saves once. Gives up at the
// first failing request; the page keeps its state, and the next successful
// save writes it along with the rest.
export async function persist(store: Store | null, records: PersistRecords): Promise<boolean> {
  if (!store) return false;
  try {
    if (records.categories !== undefined) await store.set('categories', records.categories);
    if (records.sounds !== undefined) await store.set('sounds', records.sounds);
    if (records.settings !== undefined) await store.set('settings', records.settings);
    await store.save();
    return true;
  } catch {
    return false;
  }
}
