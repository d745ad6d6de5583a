import { invoke, open } from './platform';

// One wrapper per back-end command; each sends exactly its argument keys.

export const getOutputDevices = () => invoke<string[]>('get_output_devices');
export const getInputDevices = () => invoke<string[]>('get_input_devices');

export const playSound = (
  path: string,
  volume: number,
  primaryDevice: string | null,
  mixEnabled: boolean,
) => invoke<string>('play_sound', { path, volume, primaryDevice, mixEnabled });

export const playTestSound = (device: string | null) =>
  invoke<null>('play_test_sound', { device });

export const stopSound = (instanceId: string) => invoke<null>('stop_sound', { instanceId });
export const stopAll = () => invoke<null>('stop_all');
export const setMasterVolume = (volume: number) => invoke<null>('set_master_volume', { volume });

export const configureMixer = (micDevice: string | null, virtualDevice: string | null) =>
  invoke<null>('configure_mixer', { micDevice, virtualDevice });

export const setMicGain = (gain: number) => invoke<null>('set_mic_gain', { gain });
export const playTestSoundMixed = () => invoke<null>('play_test_sound_mixed');

export const registerHotkey = (shortcut: string, soundId: string) =>
  invoke<null>('register_hotkey_cmd', { shortcut, soundId });

export const unregisterHotkey = (shortcut: string) =>
  invoke<null>('unregister_hotkey_cmd', { shortcut });

export const AUDIO_EXTENSIONS = ['mp3', 'wav', 'ogg', 'flac', 'm4a', 'aac'];

export async function pickAudioFiles(): Promise<string[]> {
  const picked = await open({
    multiple: true,
    filters: [{ name: 'Audio', extensions: AUDIO_EXTENSIONS }],
  });
  if (picked === null || picked === undefined) return [];
  return typeof picked === 'string' ? [picked] : picked;
}
