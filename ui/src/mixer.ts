import { configureMixer, setMicGain } from './commands';
import { isMixingEnabled, type Settings } from './library';

// Hands the mixer the microphone, the virtual device and the voice gain of the given settings;
// sends nothing when they do not enable mixing. Fails with the back end's error, and a refused
// device choice is not followed by its gain.
export async function applyMixerSettings(settings: Settings): Promise<void> {
  if (!isMixingEnabled(settings)) return;
  await configureMixer(settings.micDevice, settings.virtualDevice);
  await setMicGain(settings.micGain);
}
