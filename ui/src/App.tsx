import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent } from 'react';
import { listen, type UnlistenFn } from './platform';
import {
  DEFAULT_CATEGORY,
  DEFAULT_SETTINGS,
  isMixingEnabled,
  persist,
  type Category,
  type Library,
  type PersistRecords,
  type Settings,
  type Sound,
} from './library';
import { pickAudioFiles, playSound, setMasterVolume, stopAll, stopSound } from './commands';
import { useStartup } from './useStartup';
import { useHotkeySync } from './useHotkeySync';
import { useHandedOverSubscription } from './useHandedOverSubscription';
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

// The sound editor: adding the picked files, editing one sound, or closed (null).
type Editor =
  | { mode: 'add'; paths: string[]; draft: Draft }
  | { mode: 'edit'; sound: Sound; draft: Draft };

interface OpenMenu {
  sound: Sound;
  x: number;
  y: number;
}

const ignore = () => {};

export default function App() {
  const [categories, setCategories] = useState<Category[]>([DEFAULT_CATEGORY]);
  const [sounds, setSounds] = useState<Sound[]>([]);
  const [activeCategoryId, setActiveCategoryId] = useState<string | null>(null);
  const [query, setQuery] = useState('');
  const [settings, setSettingsState] = useState<Settings>(DEFAULT_SETTINGS);
  const [activeInstances, setActiveInstances] = useState<ActiveInstance[]>([]);
  const [editor, setEditor] = useState<Editor | null>(null);
  const [newCategoryOpen, setNewCategoryOpen] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [menu, setMenu] = useState<OpenMenu | null>(null);

  // What the back end was asked to hold, sound id to hotkey, as the synchronisation left it.
  const registeredHotkeys = useRef<Map<string, string>>(new Map());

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

  const takeLibrary = useCallback(
    (library: Library) => {
      setCategories(library.categories);
      setSounds(library.sounds);
      setSettings(library.settings);
    },
    [setSettings],
  );
  // What the mixer holds: set by the start-up sequence and by the settings dialog.
  const mixerInForce = useRef<Settings | null>(null);
  const { loaded, store, outputDevices, inputDevices } = useStartup(takeLibrary, mixerInForce);

  const save = useCallback(
    (records: PersistRecords) => {
      void persist(store.current, records);
    },
    [store],
  );

  // "sound-finished" can come before the answer of the play that started the sound (the answer
  // waits for the mixer to take the whole clip). While any play is unanswered, finished ids are
  // kept, so that such an answer adds no chip that nothing would ever take away.
  const playsOut = useRef(0);
  const finishedEarly = useRef(new Set<string>());
  // Plays are numbered as they are sent. The back end takes requests in order and stops every
  // sound when it starts one, so a play followed by another is stopped already; one followed by
  // "Стоп всё" is stopped too, unless that stop overtook the mixer's part of it.
  const lastPlay = useRef(0);
  const stoppedThrough = useRef(0);

  const play = useCallback(async (sound: Sound) => {
    const s = settingsRef.current;
    const n = ++lastPlay.current;
    playsOut.current += 1;
    try {
      const instanceId = await playSound(
        sound.path,
        sound.volume * s.masterVolume,
        s.primaryDevice,
        isMixingEnabled(s),
      );
      if (n !== lastPlay.current) return;
      if (n <= stoppedThrough.current) {
        stopSound(instanceId).catch(ignore);
        return;
      }
      setActiveInstances(finishedEarly.current.has(instanceId) ? [] : [{ instanceId, soundId: sound.id }]);
    } catch (err) {
      console.error('Не удалось воспроизвести звук', err);
      // The back end stopped what played before it tried to open the file.
      if (n === lastPlay.current) setActiveInstances([]);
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

  const onHotkey = useCallback(
    (soundId: string) => {
      const take = captureTarget.current;
      if (take) {
        const hotkey =
          registeredHotkeys.current.get(soundId) ?? soundsRef.current.find((s) => s.id === soundId)?.hotkey;
        if (hotkey) take(hotkey);
        return;
      }
      const sound = soundsRef.current.find((s) => s.id === soundId);
      if (sound) void play(sound);
    },
    [play],
  );
  useHandedOverSubscription('hotkey-triggered', onHotkey, sounds);

  // Needs nothing of the render, so one subscription serves the page's whole life.
  useEffect(() => {
    const made = listen<string>('sound-finished', (e) => {
      if (playsOut.current > 0) finishedEarly.current.add(e.payload);
      setActiveInstances((list) =>
        list.some((i) => i.instanceId === e.payload)
          ? list.filter((i) => i.instanceId !== e.payload)
          : list,
      );
    }).catch((): UnlistenFn | null => null);
    return () => {
      void made.then((end) => end?.().catch(ignore));
    };
  }, []);

  // Effects start in the order of their hooks: start-up, the subscriptions, then this.
  useHotkeySync(sounds, registeredHotkeys);

  const stopInstance = useCallback((instanceId: string) => {
    stopSound(instanceId).catch(ignore);
    setActiveInstances((list) => list.filter((i) => i.instanceId !== instanceId));
  }, []);

  const stopEverything = useCallback(() => {
    stoppedThrough.current = lastPlay.current;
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

  // Stable while the category choice stands, as the grid is drawn again only when its own
  // properties change.
  const addSounds = useCallback(async () => {
    let paths: string[];
    try {
      paths = await pickAudioFiles();
    } catch {
      return;
    }
    if (paths.length === 0) return;
    setEditor({
      mode: 'add',
      paths,
      draft: {
        name: draftNameFor(paths),
        categoryId: activeCategoryId ?? categories[0]?.id ?? DEFAULT_CATEGORY.id,
        color: randomTileColor(),
      },
    });
  }, [activeCategoryId, categories]);

  const openEditor = (sound: Sound) => {
    const draft: Draft = { name: sound.name, categoryId: sound.categoryId, color: sound.color };
    if (sound.hotkey) draft.hotkey = sound.hotkey;
    setEditor({ mode: 'edit', sound, draft });
    setMenu(null);
  };

  // Stable, as the editor's key capture subscribes again whenever this changes.
  const changeDraft = useCallback((draft: Draft) => {
    setEditor((open) => open && { ...open, draft });
  }, []);

  const closeEditor = () => setEditor(null);

  const saveEditor = () => {
    if (!editor) return;
    const { draft } = editor;
    let next: Sound[];
    if (editor.mode === 'edit') {
      next = sounds.map((s) => {
        if (s.id !== editor.sound.id) return s;
        const { hotkey: _old, ...rest } = s;
        const edited: Sound = { ...rest, name: draft.name, categoryId: draft.categoryId, color: draft.color };
        if (draft.hotkey) edited.hotkey = draft.hotkey;
        return edited;
      });
    } else {
      const single = editor.paths.length === 1;
      const added = editor.paths.map((path, i) => {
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

  const openNewCategory = useCallback(() => setNewCategoryOpen(true), []);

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
          mixerInForce={mixerInForce}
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
        onAddCategory={openNewCategory}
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
      {editor && (
        <SoundEditorDialog
          draft={editor.draft}
          categories={categories}
          onChange={changeDraft}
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
          mixerInForce={mixerInForce}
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
