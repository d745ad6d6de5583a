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

// Hands the mixer the given settings' choice, or, when they do not enable mixing (or there are
// none), closes its streams: a microphone cleared in the settings is let go, not kept flowing
// into the virtual device. Undoes a mixing test with what the mixer held before it, too.
export async function handMixerChoice(settings: Settings | null, inForce?: MixerInForce): Promise<void> {
  if (settings && isMixingEnabled(settings)) return applyMixerSettings(settings, inForce);
  await configureMixer(null, null);
  if (inForce) inForce.current = null;
}
