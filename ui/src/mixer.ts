import type { MutableRefObject } from 'react';
import { configureMixer, setMicGain } from './commands';
import { isMixingEnabled, type Settings } from './library';

// The settings whose microphone, virtual device and gain the mixer was last handed in this run,
// or null while it holds none. Kept by the page, so that a mixing test can be undone.
export type MixerInForce = MutableRefObject<Settings | null>;

// Hands the mixer the microphone, the virtual device and the voice gain of the given settings;
// sends nothing when they do not enable mixing. Fails with the back end's error, and a refused
// device choice is not followed by its gain.
export async function applyMixerSettings(settings: Settings, inForce?: MixerInForce): Promise<void> {
  if (!isMixingEnabled(settings)) return;
  try {
    await configureMixer(settings.micDevice, settings.virtualDevice);
  } catch (err) {
    // The mixer closed what it had before it tried the new devices.
    if (inForce) inForce.current = null;
    throw err;
  }
  if (inForce) inForce.current = settings;
  await setMicGain(settings.micGain);
}

// Gives the mixer back what it held (`before`), or closes its streams when it held nothing.
export async function restoreMixer(before: Settings | null, inForce?: MixerInForce): Promise<void> {
  if (before && isMixingEnabled(before)) return applyMixerSettings(before, inForce);
  await configureMixer(null, null);
  if (inForce) inForce.current = null;
}
