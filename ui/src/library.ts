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

// A record of the wrong JSON kind (say, a hand-edited file), or a list with an
// entry that is not an object, would break the page later; it is treated as a
// failed read, so nothing of it is taken and nothing is written over it.
function checkRecord(key: string, value: unknown, kind: 'array' | 'object'): void {
  if (value === undefined || value === null) return;
  const fits =
    kind === 'array' ? Array.isArray(value) && value.every(isPlainObject) : isPlainObject(value);
  if (!fits) throw `запись «${key}» в файле библиотеки повреждена`;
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
    checkRecord('categories', categories, 'array');
    const sounds = await store.get<unknown>('sounds');
    checkRecord('sounds', sounds, 'array');
    const settings = await store.get<unknown>('settings');
    checkRecord('settings', settings, 'object');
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
