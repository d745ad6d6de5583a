import { useEffect, useRef, useState, type MutableRefObject } from 'react';
import type { Store } from './platform';
import { loadLibrary, type Library } from './library';
import { getInputDevices, getOutputDevices } from './commands';
import { applyMixerSettings, type MixerInForce } from './mixer';

export interface Startup {
  // Set once the whole sequence has run; never cleared.
  loaded: boolean;
  // The opened library file; null until then, and for good when it could not be read.
  store: MutableRefObject<Store | null>;
  outputDevices: string[];
  inputDevices: string[];
}

// The start-up sequence: the library file, both device lists, then the mixer with the settings
// in force. Each step waits for the one before and a failed step does not stop the next. The
// records go to `takeLibrary` as soon as they are read, so the page starts on them alongside
// the later steps.
export function useStartup(takeLibrary: (library: Library) => void, mixerInForce?: MixerInForce): Startup {
  const [loaded, setLoaded] = useState(false);
  const [outputDevices, setOutputDevices] = useState<string[]>([]);
  const [inputDevices, setInputDevices] = useState<string[]>([]);
  const store = useRef<Store | null>(null);
  // Strict mode mounts effects twice in development; the sequence must still run once.
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      const { store: opened, library, error } = await loadLibrary();
      store.current = opened;
      if (error !== undefined) console.error('Не удалось загрузить сохранённые данные', error);
      else takeLibrary(library);

      // Both answers are awaited even when one fails early, so the mixer step never overtakes
      // a device request that is still out.
      const [outputs, inputs] = await Promise.allSettled([getOutputDevices(), getInputDevices()]);
      if (outputs.status === 'fulfilled' && inputs.status === 'fulfilled') {
        setOutputDevices(outputs.value);
        setInputDevices(inputs.value);
      } else {
        const failed = outputs.status === 'rejected' ? outputs : (inputs as PromiseRejectedResult);
        console.error('Не удалось получить список аудио-устройств', failed.reason);
      }

      try {
        await applyMixerSettings(library.settings, mixerInForce);
      } catch (err) {
        console.error('Не удалось запустить микшер при старте', err);
      }

      setLoaded(true);
    })();
  }, [takeLibrary, mixerInForce]);

  return { loaded, store, outputDevices, inputDevices };
}
