// Everything else of the page reaches the back end through this module only,
// so that tests can put a recording fake in its place.
export { invoke, listen } from './shell';
export type { ShellEvent, UnlistenFn, ShellBridge } from './shell';
export { load } from './store';
export type { Store, StoreOptions } from './store';
export { open } from './dialog';
export type { OpenDialogOptions, DialogFilter } from './dialog';
export { openUrl } from './opener';
