// Download page of the VB-Cable virtual audio cable driver, opened from the
// settings dialog. The URL opener accepts only http(s) addresses.
export const VIRTUAL_CABLE_URL = 'https://vb-audio.com/Cable/';

// The library file in the application's data folder.
export const STORE_FILE = 'brimtala-store.json';
