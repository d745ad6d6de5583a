// The page's one door to the back end: the bridge that the window injects as
// window.__shell before any script of the page runs.

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

export interface ShellBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent<unknown>) => void): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __shell?: ShellBridge;
  }
}

// Outside the program's window (a plain browser, a test without a fake) there
// is no bridge; calls then fail like any refused request instead of throwing.
const NO_SHELL = 'shell unavailable';

function bridge(): ShellBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__shell;
}

export function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const shell = bridge();
  if (!shell) return Promise.reject(NO_SHELL);
  try {
    return shell.invoke(name, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

export function listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<UnlistenFn> {
  const shell = bridge();
  if (!shell) return Promise.reject(NO_SHELL);
  try {
    return shell.listen(event, handler as (e: ShellEvent<unknown>) => void);
  } catch (err) {
    return Promise.reject(err);
  }
}
