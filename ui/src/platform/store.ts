import { invoke } from './shell';

// A key-value store file held open by the back end under a resource id.
export interface Store {
  readonly rid: number;
  get<T>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  has(key: string): Promise<boolean>;
  delete(key: string): Promise<boolean>;
  clear(): Promise<void>;
  reset(): Promise<void>;
  keys(): Promise<string[]>;
  values<T>(): Promise<T[]>;
  entries<T>(): Promise<[string, T][]>;
  length(): Promise<number>;
  reload(): Promise<void>;
  save(): Promise<void>;
}

class ShellStore implements Store {
  constructor(readonly rid: number) {}

  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke('plugin:store|set', { rid: this.rid, key, value });
  }

  has(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|has', { rid: this.rid, key });
  }

  delete(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|delete', { rid: this.rid, key });
  }

  async clear(): Promise<void> {
    await invoke('plugin:store|clear', { rid: this.rid });
  }

  async reset(): Promise<void> {
    await invoke('plugin:store|reset', { rid: this.rid });
  }

  keys(): Promise<string[]> {
    return invoke<string[]>('plugin:store|keys', { rid: this.rid });
  }

  values<T>(): Promise<T[]> {
    return invoke<T[]>('plugin:store|values', { rid: this.rid });
  }

  entries<T>(): Promise<[string, T][]> {
    return invoke<[string, T][]>('plugin:store|entries', { rid: this.rid });
  }

  length(): Promise<number> {
    return invoke<number>('plugin:store|length', { rid: this.rid });
  }

  async reload(): Promise<void> {
    await invoke('plugin:store|reload', { rid: this.rid });
  }

  async save(): Promise<void> {
    await invoke('plugin:store|save', { rid: this.rid });
  }
}

export interface StoreOptions {
  autoSave?: boolean | number;
  defaults?: Record<string, unknown>;
}

export async function load(path: string, options?: StoreOptions): Promise<Store> {
  const args: Record<string, unknown> = { path };
  if (options !== undefined) args.options = options;
  const rid = await invoke<number>('plugin:store|load', args);
  return new ShellStore(rid);
}
