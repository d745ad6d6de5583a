import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen, load, open, openUrl, type ShellBridge, type ShellEvent } from './index';

// A bridge as the window injects it: answers by name, and hands events to
// the handlers through the page's own dispatch.
function installShell(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const calls: [string, Record<string, unknown> | undefined][] = [];
  const handlers = new Map<string, ((e: ShellEvent<unknown>) => void)[]>();
  let ids = 0;
  const shell: ShellBridge = {
    invoke: vi.fn(async (name: string, args?: Record<string, unknown>) => {
      calls.push([name, args]);
      const answer = answers[name];
      if (!answer) throw `Command ${name} not found`;
      return answer(args ?? {});
    }),
    listen: vi.fn(async (event: string, handler: (e: ShellEvent<unknown>) => void) => {
      const id = ++ids;
      calls.push(['plugin:event|listen', { event }]);
      handlers.set(event, [...(handlers.get(event) ?? []), handler]);
      return async () => {
        calls.push(['plugin:event|unlisten', { event, eventId: id }]);
        handlers.set(event, (handlers.get(event) ?? []).filter((h) => h !== handler));
      };
    }),
  };
  window.__shell = shell;
  const dispatch = (event: string, payload: unknown) =>
    (handlers.get(event) ?? []).forEach((h) => h({ event, id: 1, payload }));
  return { calls, dispatch };
}

afterEach(() => {
  delete window.__shell;
});

describe('invoke and listen', () => {
  it('passes the name and arguments through and gives back the answer or the refusal text', async () => {
    const { calls } = installShell({
      play_sound: () => 'instance',
      stop_all: () => {
        throw 'sending on a closed channel';
      },
    });
    await expect(invoke('play_sound', { path: '/a.mp3' })).resolves.toBe('instance');
    await expect(invoke('stop_all')).rejects.toBe('sending on a closed channel');
    await expect(invoke('nope')).rejects.toBe('Command nope not found');
    expect(calls).toEqual([
      ['play_sound', { path: '/a.mp3' }],
      ['stop_all', {}],
      ['nope', {}],
    ]);
  });

  it('fails instead of throwing when the page runs outside the window', async () => {
    await expect(invoke('stop_all')).rejects.toBe('shell unavailable');
    await expect(listen('sound-finished', () => {})).rejects.toBe('shell unavailable');
  });

  it('delivers events until unlistened', async () => {
    const { dispatch } = installShell({});
    const seen: unknown[] = [];
    const unlisten = await listen<string>('sound-finished', (e) => seen.push(e.payload));
    dispatch('sound-finished', 'i-1');
    dispatch('hotkey-triggered', 's-1');
    await unlisten();
    dispatch('sound-finished', 'i-2');
    expect(seen).toEqual(['i-1']);
  });
});

describe('store', () => {
  let shell: ReturnType<typeof installShell>;
  const data: Record<string, unknown> = {};
  beforeEach(() => {
    for (const k of Object.keys(data)) delete data[k];
    shell = installShell({
      'plugin:store|load': () => 4,
      'plugin:store|get': ({ key }) => [data[key as string] ?? null, (key as string) in data],
      'plugin:store|set': ({ key, value }) => {
        data[key as string] = value;
        return null;
      },
      'plugin:store|has': ({ key }) => (key as string) in data,
      'plugin:store|delete': ({ key }) => delete data[key as string],
      'plugin:store|keys': () => Object.keys(data),
      'plugin:store|values': () => Object.values(data),
      'plugin:store|entries': () => Object.entries(data),
      'plugin:store|length': () => Object.keys(data).length,
      'plugin:store|clear': () => null,
      'plugin:store|reset': () => null,
      'plugin:store|reload': () => null,
      'plugin:store|save': () => null,
    });
  });

  it('opens by path alone when no options are given', async () => {
    await load('brimtala-store.json');
    await load('other.json', { autoSave: false });
    expect(shell.calls).toEqual([
      ['plugin:store|load', { path: 'brimtala-store.json' }],
      ['plugin:store|load', { path: 'other.json', options: { autoSave: false } }],
    ]);
  });

  it('tells a stored null from an absent key', async () => {
    const store = await load('brimtala-store.json');
    data.settings = null;
    expect(await store.get('settings')).toBeNull();
    expect(await store.get('sounds')).toBeUndefined();
  });

  it.each<[string, (s: Awaited<ReturnType<typeof load>>) => Promise<unknown>, string, Record<string, unknown>]>([
    ['set', (s) => s.set('k', [1]), 'plugin:store|set', { rid: 4, key: 'k', value: [1] }],
    ['has', (s) => s.has('k'), 'plugin:store|has', { rid: 4, key: 'k' }],
    ['delete', (s) => s.delete('k'), 'plugin:store|delete', { rid: 4, key: 'k' }],
    ['clear', (s) => s.clear(), 'plugin:store|clear', { rid: 4 }],
    ['reset', (s) => s.reset(), 'plugin:store|reset', { rid: 4 }],
    ['keys', (s) => s.keys(), 'plugin:store|keys', { rid: 4 }],
    ['values', (s) => s.values(), 'plugin:store|values', { rid: 4 }],
    ['entries', (s) => s.entries(), 'plugin:store|entries', { rid: 4 }],
    ['length', (s) => s.length(), 'plugin:store|length', { rid: 4 }],
    ['reload', (s) => s.reload(), 'plugin:store|reload', { rid: 4 }],
    ['save', (s) => s.save(), 'plugin:store|save', { rid: 4 }],
  ])('%s goes to its operation with the resource id', async (_label, call, name, args) => {
    const store = await load('brimtala-store.json');
    await call(store);
    expect(shell.calls[1]).toEqual([name, args]);
  });

  it('answers with what the operations answer', async () => {
    const store = await load('brimtala-store.json');
    await store.set('a', 1);
    await store.set('b', 'x');
    expect(await store.has('a')).toBe(true);
    expect(await store.keys()).toEqual(['a', 'b']);
    expect(await store.entries()).toEqual([
      ['a', 1],
      ['b', 'x'],
    ]);
    expect(await store.length()).toBe(2);
    expect(await store.delete('a')).toBe(true);
    expect(await store.values()).toEqual(['x']);
  });
});

describe('dialog and opener', () => {
  it('sends the dialog options whole and the address alone', async () => {
    const { calls } = installShell({
      'plugin:dialog|open': () => ['/a.mp3'],
      'plugin:opener|open_url': () => null,
    });
    const options = { multiple: true, filters: [{ name: 'Audio', extensions: ['mp3'] }] };
    await expect(open(options)).resolves.toEqual(['/a.mp3']);
    await openUrl('https://example.org/x');
    expect(calls).toEqual([
      ['plugin:dialog|open', { options }],
      ['plugin:opener|open_url', { url: 'https://example.org/x' }],
    ]);
  });
});
