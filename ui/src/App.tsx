import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { listen, type Store, type UnlistenFn } from './platform';
import {
  DEFAULT_CATEGORY,
  DEFAULT_SETTINGS,
  isMixingEnabled,
  loadLibrary,
  persist,
  type Category,
  type PersistRecords,
  type Settings,
  type Sound,
} from './library';
import {
  configureMixer,
  getInputDevices,
  getOutputDevices,
  pickAudioFiles,
  playSound,
  registerHotkey,
  setMasterVolume,
  setMicGain,
  stopAll,
  stopSound,
  unregisterHotkey,
} from './commands';
import {
  baseName,
  draftNameFor,
  randomTileColor,
  visibleSounds,
  type ActiveInstance,
} from './sounds';
import { TopBar } from './components/TopBar';
import { CategorySidebar } from './components/CategorySidebar';
import { SoundGrid } from './components/SoundGrid';
import { PlayerBar } from './components/PlayerBar';
import { TileContextMenu } from './components/TileContextMenu';
import { SettingsDialog } from './components/SettingsDialog';
import { SoundEditorDialog, type Draft } from './components/SoundEditorDialog';
import { NewCategoryDialog } from './components/NewCategoryDialog';

interface OpenMenu {
  sound: Sound;
  x: number;
  y: number;
}

const ignore = () => {};

// Sound id to hotkey, for every sound that has one, in list order.
function wantedHotkeys(sounds: Sound[]): Map<string, string> {
  const wanted = new Map<string, string>();
  for (const s of sounds) {
    if (typeof s.hotkey === 'string' && s.hotkey !== '') wanted.set(s.id, s.hotkey);
  }
  return wanted;
}

export default function App() {
  const [loaded, setLoaded] = useState(false);
  const [categories, setCategories] = useState<Category[]>([DEFAULT_CATEGORY]);
  const [sounds, setSounds] = useState<Sound[]>([]);
  const [activeCategoryId, setActiveCategoryId] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [settings, setSettingsState] = useState<Settings>(DEFAULT_SETTINGS);
  const [outputDevices, setOutputDevices] = useState<string[]>([]);
  const [inputDevices, setInputDevices] = useState<string[]>([]);
  const [activeInstances, setActiveInstances] = useState<ActiveInstance[]>([]);
  const [editedSound, setEditedSound] = useState<Sound | null>(null);
  const [draft, setDraft] = useState<Draft | null>(null);
  const [pendingPaths, setPendingPaths] = useState<string[] | null>(null);
  const [newCategoryOpen, setNewCategoryOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [menu, setMenu] = useState<OpenMenu | null>(null);

  const storeRef = useRef<Store | null>(null);
  const registeredHotkeys = useRef<Map<string, string>>(new Map());
  const latestWantedHotkeys = useRef<Map<string, string>>(new Map());
  const hotkeySync = useRef<Promise<void>>(Promise.resolve());
  const started = useRef(false);

  // Event handlers and hotkey presses act on the state of the moment, not on
  // the state of the render that subscribed them.
  const soundsRef = useRef(sounds);
  soundsRef.current = sounds;
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  const setSettings = useCallback((next: Settings) => {
    settingsRef.current = next;
    setSettingsState(next);
  }, []);

  const save = useCallback((records: PersistRecords) => {
    void persist(storeRef.current, records);
  }, []);

  // Start-up. Strict mode mounts effects twice in development; the sequence
  // must still run once.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      const { store, library, error } = await loadLibrary();
      storeRef.current = store;
      if (error !== undefined) console.error('Не удалось загрузить сохранённые данные', error);
      else {
        setCategories(library.categories);
        setSounds(library.sounds);
        setSettings(library.settings);
      }
      const inForce = library.settings;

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

      if (isMixingEnabled(inForce)) {
        try {
          await configureMixer(inForce.micDevice, inForce.virtualDevice);
          await setMicGain(inForce.micGain);
        } catch (err) {
          console.error('Не удалось запустить микшер при старте', err);
        }
      }

      setLoaded(true);
    })();
  }, [setSettings]);

  // "sound-finished" can come before the answer of the play that started the sound (the answer
  // waits for the mixer to take the whole clip). While any play is unanswered, finished ids are
  // kept, so that such an answer adds no chip that nothing would ever take away.
  const playsOut = useRef(0);
  const finishedEarly = useRef(new Set<string>());

  const play = useCallback(async (sound: Sound) => {
    const s = settingsRef.current;
    playsOut.current += 1;
    try {
      const instanceId = await playSound(
        sound.path,
        sound.volume * s.masterVolume,
        s.primaryDevice,
        isMixingEnabled(s),
      );
      // The back end stops every other sound when it starts one.
      setActiveInstances(finishedEarly.current.has(instanceId) ? [] : [{ instanceId, soundId: sound.id }]);
    } catch (err) {
      console.error('Не удалось воспроизвести звук', err);
    } finally {
      playsOut.current -= 1;
      if (playsOut.current === 0) finishedEarly.current.clear();
    }
  }, []);

  // While the editor captures a hotkey, where a combination that the system-wide grab took
  // before the page could see it goes instead of playing its sound.
  const captureTarget = useRef<((hotkey: string) => void) | null>(null);
  const setCaptureTarget = useCallback((take: ((hotkey: string) => void) | null) => {
    captureTarget.current = take;
  }, []);

  // Made anew with every sound list. The old subscriptions are ended before the new ones are
  // asked for, so that no event is ever handled twice; a refused subscription is let go.
  const subscriptionsEnded = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    const made = subscriptionsEnded.current.then(() =>
      Promise.all(
        [
          listen<string>('hotkey-triggered', (e) => {
            const take = captureTarget.current;
            if (take) {
              const hotkey =
                registeredHotkeys.current.get(e.payload) ??
                soundsRef.current.find((s) => s.id === e.payload)?.hotkey;
              if (hotkey) take(hotkey);
              return;
            }
            const sound = soundsRef.current.find((s) => s.id === e.payload);
            if (sound) void play(sound);
          }),
          listen<string>('sound-finished', (e) => {
            if (playsOut.current > 0) finishedEarly.current.add(e.payload);
            setActiveInstances((list) =>
              list.some((i) => i.instanceId === e.payload)
                ? list.filter((i) => i.instanceId !== e.payload)
                : list,
            );
          }),
        ].map((subscribing) => subscribing.catch((): UnlistenFn | null => null)),
      ),
    );
    return () => {
      subscriptionsEnded.current = made.then((ends) => {
        for (const end of ends) end?.().catch(ignore);
      });
    };
  }, [sounds, play]);

  // Keeps the back end's hotkeys in step with the library: old texts go
  // first, then new ones, one request at a time. Runs queue behind each other
  // and each takes the newest list when its turn comes, as overlapping runs
  // would each work from an outdated record of what is registered.
  useEffect(() => {
    latestWantedHotkeys.current = wantedHotkeys(sounds);
    hotkeySync.current = hotkeySync.current.then(async () => {
      const wanted = latestWantedHotkeys.current;
      // Updated request by request, so it stays true if the run stops early.
      const registered = registeredHotkeys.current;
      for (const [soundId, hotkey] of [...registered]) {
        if (registered.get(soundId) !== hotkey || wanted.get(soundId) === hotkey) continue;
        try {
          await unregisterHotkey(hotkey);
        } catch {
          // Already gone is as good as unregistered.
        }
        // The back end lets go of the text for every sound bound to it, so
        // the ones that keep it are registered again below.
        for (const [other, text] of [...registered]) if (text === hotkey) registered.delete(other);
      }
      for (const [soundId, hotkey] of wanted) {
        if (registered.get(soundId) === hotkey) continue;
        try {
          await registerHotkey(hotkey, soundId);
        } catch (err) {
          console.error('Не удалось назначить горячую клавишу', hotkey, err);
        }
        // A failed registration stays listed, so it is not retried until the
        // sound's hotkey text changes.
        registered.set(soundId, hotkey);
      }
    });
  }, [sounds]);

  const stopInstance = useCallback((instanceId: string) => {
    stopSound(instanceId).catch(ignore);
    setActiveInstances((list) => list.filter((i) => i.instanceId !== instanceId));
  }, []);

  const stopEverything = useCallback(() => {
    stopAll().catch(ignore);
    setActiveInstances([]);
  }, []);

  const changeMasterVolume = useCallback(
    (volume: number) => {
      const next = { ...settingsRef.current, masterVolume: volume };
      setSettings(next);
      save({ settings: next });
      setMasterVolume(volume).catch(ignore);
    },
    [save, setSettings],
  );

  const changeSettings = useCallback(
    (next: Settings) => {
      setSettings(next);
      save({ settings: next });
    },
    [save, setSettings],
  );

  const completeFirstRun = (chosen: Settings) => {
    const next = { ...chosen, onboarded: true };
    setSettings(next);
    save({ settings: next });
  };

  const addSounds = async () => {
    let paths: string[];
    try {
      paths = await pickAudioFiles();
    } catch {
      return;
    }
    if (paths.length === 0) return;
    setPendingPaths(paths);
    setEditedSound(null);
    setDraft({
      name: draftNameFor(paths),
      categoryId: activeCategoryId ?? categories[0]?.id ?? DEFAULT_CATEGORY.id,
      color: randomTileColor(),
    });
  };

  const openEditor = (sound: Sound) => {
    setEditedSound(sound);
    setPendingPaths(null);
    const next: Draft = { name: sound.name, categoryId: sound.categoryId, color: sound.color };
    if (sound.hotkey) next.hotkey = sound.hotkey;
    setDraft(next);
    setMenu(null);
  };

  const closeEditor = () => {
    setEditedSound(null);
    setPendingPaths(null);
    setDraft(null);
  };

  const saveEditor = () => {
    if (!draft) return;
    let next: Sound[];
    if (editedSound) {
      next = sounds.map((s) => {
        if (s.id !== editedSound.id) return s;
        const { hotkey: _old, ...rest } = s;
        const edited: Sound = { ...rest, name: draft.name, categoryId: draft.categoryId, color: draft.color };
        if (draft.hotkey) edited.hotkey = draft.hotkey;
        return edited;
      });
    } else if (pendingPaths) {
      const single = pendingPaths.length === 1;
      const added = pendingPaths.map((path, i) => {
        const sound: Sound = {
          id: crypto.randomUUID(),
          name: single ? draft.name : baseName(path),
          path,
          color: draft.color,
          categoryId: draft.categoryId,
          volume: 1,
        };
        if (i === 0 && draft.hotkey) sound.hotkey = draft.hotkey;
        return sound;
      });
      next = [...sounds, ...added];
    } else {
      return;
    }
    setSounds(next);
    save({ sounds: next });
    closeEditor();
  };

  const deleteSound = (sound: Sound) => {
    const next = sounds.filter((s) => s.id !== sound.id);
    setSounds(next);
    save({ sounds: next });
    setMenu(null);
  };

  const createCategory = (name: string) => {
    const next = [...categories, { id: crypto.randomUUID(), name }];
    setCategories(next);
    save({ categories: next });
    setNewCategoryOpen(false);
  };

  const openMenu = useCallback((sound: Sound, e: MouseEvent) => {
    setMenu({ sound, x: e.clientX, y: e.clientY });
  }, []);
  const closeMenu = useCallback(() => setMenu(null), []);

  const visible = useMemo(
    () => visibleSounds(sounds, activeCategoryId, query),
    [sounds, activeCategoryId, query],
  );

  if (!loaded) return <div className="app-shell" />;

  if (!settings.onboarded) {
    return (
      <div className="app-shell">
        <SettingsDialog
          mandatory
          settings={settings}
          outputDevices={outputDevices}
          inputDevices={inputDevices}
          onChange={setSettings}
          onClose={() => completeFirstRun(settings)}
        />
      </div>
    );
  }

  const title =
    activeCategoryId === null
      ? 'Все звуки'
      : (categories.find((c) => c.id === activeCategoryId)?.name ?? '');

  return (
    <div className="app-shell">
      <TopBar
        query={query}
        onQueryChange={setQuery}
        onAddSound={addSounds}
        onOpenSettings={() => setSettingsOpen(true)}
      />
      <CategorySidebar
        categories={categories}
        sounds={sounds}
        activeCategoryId={activeCategoryId}
        onSelectCategory={setActiveCategoryId}
        onAddCategory={() => setNewCategoryOpen(true)}
      />
      <main className="main-area">
        <h2 className="section-title">{title}</h2>
        <SoundGrid
          sounds={visible}
          activeInstances={activeInstances}
          onPlay={play}
          onMenu={openMenu}
          onAddSound={addSounds}
        />
      </main>
      <PlayerBar
        activeInstances={activeInstances}
        sounds={sounds}
        masterVolume={settings.masterVolume}
        onMasterVolumeChange={changeMasterVolume}
        onStopInstance={stopInstance}
        onStopAll={stopEverything}
      />
      {draft && (pendingPaths || editedSound) && (
        <SoundEditorDialog
          draft={draft}
          categories={categories}
          onChange={setDraft}
          onCapturingChange={setCaptureTarget}
          onCancel={closeEditor}
          onSave={saveEditor}
        />
      )}
      {newCategoryOpen && (
        <NewCategoryDialog onCancel={() => setNewCategoryOpen(false)} onCreate={createCategory} />
      )}
      {settingsOpen && (
        <SettingsDialog
          settings={settings}
          outputDevices={outputDevices}
          inputDevices={inputDevices}
          onChange={changeSettings}
          onClose={() => setSettingsOpen(false)}
        />
      )}
      {menu && (
        <TileContextMenu
          x={menu.x}
          y={menu.y}
          onEdit={() => openEditor(menu.sound)}
          onHotkey={() => openEditor(menu.sound)}
          onDelete={() => deleteSound(menu.sound)}
          onClose={closeMenu}
        />
      )}
    </div>
  );
}
