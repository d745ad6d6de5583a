// A recording stand-in for src/platform: every request the page makes is
// logged in order, answers can be scripted per request name, and the store is
// an in-memory object.
import type { OpenDialogOptions, ShellEvent, Store, UnlistenFn } from '../platform';

export interface Call {
  op: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Thrown from an answer to make the request fail with that text.
export class Refusal {
  constructor(readonly text: string) {}
}

const DEFAULT_ANSWERS: Record<string, Answer> = {
  get_output_devices: () => ['Speakers', 'CABLE Input', 'Headphones'],
  get_input_devices: () => ['Mic'],
};

class FakeBackend {
  calls: Call[] = [];
  answers: Record<string, Answer> = {};
  // The library file's content as the store holds it; `saved` is what the
  // last save wrote.
  data: Record<string, unknown> = {};
  saved: Record<string, unknown> | null = null;
  listeners = new Map<string, Set<(e: ShellEvent<unknown>) => void>>();
  // Hotkeys as the real back end keeps them: combinations grabbed from the
  // system, and sound bindings in the order they were made.
  grabbed = new Set<string>();
  bindings: { shortcut: string; soundId: string }[] = [];
  private held = new Map<string, Deferred<void>[]>();
  private nextInstance = 1;
  private nextEventId = 1;

  reset() {
    this.calls = [];
    this.answers = {};
    this.data = {};
    this.saved = null;
    this.listeners.clear();
    this.grabbed.clear();
    this.bindings = [];
    this.held.clear();
    this.nextInstance = 1;
    this.nextEventId = 1;
  }

  // Scripts the answer of a request: a value, a function of the arguments,
  // a Refusal (fails), or a promise (answers when it settles).
  answer(op: string, answer: unknown) {
    this.answers[op] = typeof answer === 'function' ? (answer as Answer) : () => answer;
  }

  refuse(op: string, text: string) {
    this.answers[op] = () => {
      throw new Refusal(text);
    };
  }

  // The next request of that name acts at once but its answer waits until
  // the returned function is called.
  holdNext(op: string): () => void {
    const gate = deferred<void>();
    this.held.set(op, [...(this.held.get(op) ?? []), gate]);
    return () => gate.resolve();
  }

  request<T>(op: string, args: Record<string, unknown>, fallback: Answer = () => null): Promise<T> {
    this.calls.push({ op, args });
    const answer = this.answers[op] ?? DEFAULT_ANSWERS[op] ?? fallback;
    let outcome: () => Promise<T>;
    try {
      const value = answer(args);
      outcome = () => Promise.resolve(value as T);
    } catch (err) {
      outcome = () => Promise.reject(err);
    }
    const gate = this.held.get(op)?.shift();
    return (gate ? gate.promise.then(outcome) : outcome()).catch((err) => {
      throw err instanceof Refusal ? err.text : err;
    });
  }

  // The sound is bound even when the combination is already grabbed; the
  // grab then fails.
  registerHotkey(shortcut: string, soundId: string) {
    this.bindings = this.bindings.filter((b) => b.soundId !== soundId);
    this.bindings.push({ shortcut, soundId });
    if (this.grabbed.has(shortcut)) throw new Refusal(`${shortcut} is already registered`);
    this.grabbed.add(shortcut);
    return null;
  }

  // Unbinds every sound on the combination.
  unregisterHotkey(shortcut: string) {
    this.bindings = this.bindings.filter((b) => b.shortcut !== shortcut);
    if (!this.grabbed.delete(shortcut)) throw new Refusal(`${shortcut} is not registered`);
    return null;
  }

  // A press of a combination: the first sound bound to it fires, if the
  // combination is grabbed at all.
  press(shortcut: string) {
    const bound = this.bindings.find((b) => b.shortcut === shortcut);
    if (this.grabbed.has(shortcut) && bound) this.emit('hotkey-triggered', bound.soundId);
  }

  boundSounds(): Record<string, string> {
    return Object.fromEntries(this.bindings.map((b) => [b.soundId, b.shortcut]));
  }

  // Delivers an event to every live listener of that name.
  emit(event: string, payload: unknown) {
    for (const handler of this.listeners.get(event) ?? []) {
      handler({ event, id: 0, payload });
    }
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  ops(): string[] {
    return this.calls.map((c) => c.op);
  }

  // Requests of the back end's own commands only (no store, no events).
  commands(): Call[] {
    return this.calls.filter((c) => !c.op.includes('.') && c.op !== 'listen' && c.op !== 'unlisten');
  }

  sent(op: string): Call[] {
    return this.calls.filter((c) => c.op === op);
  }

  newInstanceId(): string {
    return `instance-${this.nextInstance++}`;
  }

  newEventId(): number {
    return this.nextEventId++;
  }
}

export const backend = new FakeBackend();

// Commands whose unscripted answer comes from the fake's own state.
const MODELLED: Record<string, Answer> = {
  play_sound: () => backend.newInstanceId(),
  register_hotkey_cmd: (args) => backend.registerHotkey(String(args.shortcut), String(args.soundId)),
  unregister_hotkey_cmd: (args) => backend.unregisterHotkey(String(args.shortcut)),
};

function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return backend.request<T>(name, args, MODELLED[name] ?? (() => null));
}

async function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  await backend.request('listen', { event });
  const h = handler as (e: ShellEvent<unknown>) => void;
  let set = backend.listeners.get(event);
  if (!set) backend.listeners.set(event, (set = new Set()));
  set.add(h);
  const eventId = backend.newEventId();
  return async () => {
    backend.listeners.get(event)?.delete(h);
    await backend.request('unlisten', { event, eventId });
  };
}

function makeStore(rid: number): Store {
  const op = <T>(name: string, args: Record<string, unknown>, answer: Answer) =>
    backend.request<T>(`store.${name}`, args, answer);
  return {
    rid,
    get: <T>(key: string) =>
      op<T | undefined>('get', { key }, () => (key in backend.data ? backend.data[key] : undefined)),
    set: (key, value) =>
      op<void>('set', { key, value }, () => {
        backend.data[key] = structuredClone(value);
      }),
    has: (key) => op<boolean>('has', { key }, () => key in backend.data),
    delete: (key) => op<boolean>('delete', { key }, () => delete backend.data[key]),
    clear: () => op<void>('clear', {}, () => (backend.data = {})),
    reset: () => op<void>('reset', {}, () => (backend.data = {})),
    keys: () => op<string[]>('keys', {}, () => Object.keys(backend.data)),
    values: <T>() => op<T[]>('values', {}, () => Object.values(backend.data)),
    entries: <T>() => op<[string, T][]>('entries', {}, () => Object.entries(backend.data)),
    length: () => op<number>('length', {}, () => Object.keys(backend.data).length),
    reload: () => op<void>('reload', {}, () => null),
    save: () =>
      op<void>('save', {}, () => {
        backend.saved = structuredClone(backend.data);
      }),
  };
}

async function load(path: string, options?: unknown): Promise<Store> {
  const args: Record<string, unknown> = { path };
  if (options !== undefined) args.options = options;
  const rid = await backend.request<number>('store.load', args, () => 7);
  return makeStore(rid);
}

function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return backend.request('dialog.open', { options }, () => null);
}

async function openUrl(url: string): Promise<void> {
  await backend.request('opener.openUrl', { url });
}

export const fakePlatform = { invoke, listen, load, open, openUrl };
