import { useEffect, useRef, type MutableRefObject } from 'react';
import type { Sound } from './library';
import { registerHotkey, unregisterHotkey } from './commands';

// Sound id to hotkey, for every sound that has one, in list order.
function wantedHotkeys(sounds: Sound[]): Map<string, string> {
  const wanted = new Map<string, string>();
  for (const s of sounds) {
    if (typeof s.hotkey === 'string' && s.hotkey !== '') wanted.set(s.id, s.hotkey);
  }
  return wanted;
}

// Keeps the back end's hotkeys in step with the sound list: old texts go first, then new ones,
// one request at a time. `registered` is what the back end was asked to hold, sound id to
// hotkey. Runs queue behind each other and each takes the newest list when its turn comes, as
// overlapping runs would each work from an outdated record of what is registered.
export function useHotkeySync(sounds: Sound[], registered: MutableRefObject<Map<string, string>>) {
  const latestWanted = useRef<Map<string, string>>(new Map());
  const queue = useRef<Promise<void>>(Promise.resolve());

  useEffect(() => {
    latestWanted.current = wantedHotkeys(sounds);
    queue.current = queue.current.then(async () => {
      const wanted = latestWanted.current;
      // Updated request by request, so it stays true if the run stops early.
      const held = registered.current;
      for (const [soundId, hotkey] of [...held]) {
        if (held.get(soundId) !== hotkey || wanted.get(soundId) === hotkey) continue;
        try {
          await unregisterHotkey(hotkey);
        } catch {
          // Already gone is as good as unregistered.
        }
        // The back end lets go of the text for every sound bound to it, so
        // the ones that keep it are registered again below.
        for (const [other, text] of [...held]) if (text === hotkey) held.delete(other);
      }
      for (const [soundId, hotkey] of wanted) {
        if (held.get(soundId) === hotkey) continue;
        try {
          await registerHotkey(hotkey, soundId);
        } catch (err) {
          console.error('Не удалось назначить горячую клавишу', hotkey, err);
        }
        // A failed registration stays listed, so it is not retried until the
        // sound's hotkey text changes.
        held.set(soundId, hotkey);
      }
    });
  }, [sounds, registered]);
}
