// The page's one holder of application state. It reads the list once, then
// keeps every item current from "download-progress" events only.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import toast from 'react-hot-toast';
import { errorText, invoke, listen } from './bridge';
import { importLegacyOnce } from './flows';
import type { Item, Preview, Progress, ProgressEvent, Settings, StartKind } from './types';

/** Calls a command; on failure shows the backend's text in an error toast and answers undefined. */
export async function callOrToast<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T | null | undefined> {
  try {
    return await invoke<T>(cmd, args);
  } catch (error) {
    toast.error(errorText(error));
    return undefined;
  }
}

function isActive(item: Pick<Item, 'status'>): boolean {
  return item.status === 'queued' || item.status === 'running';
}

/**
 * The items by id, in two parts: the few that are queued or running, and the
 * history. A running download's progress then touches the first part only,
 * however long the history.
 */
type Lists = { running: Map<string, Item>; ended: Map<string, Item> };

function without(map: Map<string, Item>, id: string): Map<string, Item> {
  if (!map.has(id)) return map;
  const next = new Map(map);
  next.delete(id);
  return next;
}

/** The lists with the item in the part its status says, and gone from the other. */
function placed(lists: Lists, item: Item): Lists {
  if (isActive(item)) {
    return { running: new Map(lists.running).set(item.id, item), ended: without(lists.ended, item.id) };
  }
  return { running: without(lists.running, item.id), ended: new Map(lists.ended).set(item.id, item) };
}

function newestFirst(map: Map<string, Item>): Item[] {
  return Array.from(map.values()).sort((a, b) => b.created_at - a.created_at);
}

export function useDownloads() {
  const [lists, setLists] = useState<Lists>(() => ({ running: new Map(), ended: new Map() }));
  const [progress, setProgress] = useState<Map<string, Progress | null>>(() => new Map());
  const [settings, setSettings] = useState<Settings | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [isProbing, setIsProbing] = useState(false);
  const [probeError, setProbeError] = useState<string | null>(null);
  const removedIds = useRef<Set<string>>(new Set());

  // Before the first paint rather than after it: the list is asked for as
  // soon as the page can ask.
  useLayoutEffect(() => {
    let unmounted = false;

    const onEvent = (payload: ProgressEvent) => {
      if (unmounted || !payload || !payload.item) return;
      const { item } = payload;
      if (removedIds.current.has(item.id)) return;
      setLists((prev) => placed(prev, item));
      setProgress((prev) => {
        const next = new Map(prev);
        next.set(item.id, payload.progress ?? null);
        return next;
      });
    };

    const subscription = listen<ProgressEvent>('download-progress', (message) => onEvent(message.payload));

    void (async () => {
      try {
        await subscription;
      } catch {
        return; // nothing can be kept current without the event, so nothing is loaded
      }
      try {
        await importLegacyOnce();
      } catch (error) {
        toast.error(`The old history was not imported: ${errorText(error)}`);
      }
      const list = await callOrToast<Item[]>('list_items');
      const loaded = await callOrToast<Settings>('get_settings');
      if (unmounted) return;
      // Drawn at once: a list that is here before the page's first paint is in
      // that paint, and the history never shows empty before its rows.
      flushSync(() => {
        if (Array.isArray(list)) {
          setLists((prev) => {
            const next: Lists = { running: new Map(), ended: new Map() };
            const put = (item: Item) => (isActive(item) ? next.running : next.ended).set(item.id, item);
            const known = (id: string) => next.running.has(id) || next.ended.has(id);
            for (const item of list) {
              // An item removed while the list was on its way stays removed;
              // one an event told of meanwhile is as the event told.
              if (removedIds.current.has(item.id) || known(item.id)) continue;
              put(prev.running.get(item.id) ?? prev.ended.get(item.id) ?? item);
            }
            for (const item of [...prev.running.values(), ...prev.ended.values()]) {
              if (!known(item.id)) put(item);
            }
            return next;
          });
        }
        if (loaded !== undefined && loaded !== null) setSettings(loaded);
      });
    })();

    return () => {
      unmounted = true;
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  const active = useMemo(() => newestFirst(lists.running), [lists.running]);
  const history = useMemo(() => newestFirst(lists.ended), [lists.ended]);

  // One probe at a time: a paste waits for the clipboard before it probes, so
  // the disabled buttons alone cannot stop a quick second press.
  const probing = useRef(false);
  const probe = useCallback(async (url: string) => {
    if (probing.current) return;
    probing.current = true;
    setIsProbing(true);
    setProbeError(null);
    setPreview(null);
    try {
      const info = await invoke<Record<string, unknown>>('video_info', { url });
      setPreview({ ...(info ?? {}), url } as Preview);
    } catch (error) {
      setProbeError(errorText(error));
    } finally {
      probing.current = false;
      setIsProbing(false);
    }
  }, []);

  const clearPreview = useCallback(() => {
    setPreview(null);
    setProbeError(null);
  }, []);

  const start = useCallback(
    (p: Preview, kind: StartKind, quality: string) =>
      callOrToast('start', {
        item: {
          url: p.url,
          kind,
          quality,
          title: p.title,
          author: p.author ?? '',
          thumbnail: p.thumbnail ?? '',
          platform: p.platform,
        },
      }),
    [],
  );

  const stop = useCallback((id: string) => callOrToast('stop', { id }), []);
  const retry = useCallback((id: string) => callOrToast('retry', { id }), []);

  const remove = useCallback(async (id: string) => {
    const answer = await callOrToast('remove_item', { id });
    if (answer === undefined) return;
    removedIds.current.add(id);
    setLists((prev) => ({ running: without(prev.running, id), ended: without(prev.ended, id) }));
  }, []);

  const clearHistory = useCallback(async () => {
    const answer = await callOrToast('clear_history');
    if (answer === undefined) return;
    setLists((prev) => ({ running: prev.running, ended: new Map() }));
  }, []);

  const saveSettings = useCallback(async (next: Settings): Promise<boolean> => {
    const answer = await callOrToast<Settings>('set_settings', { settings: next });
    if (answer === undefined) return false;
    if (answer !== null) setSettings(answer);
    return true;
  }, []);

  const chooseFolder = useCallback(() => callOrToast<string>('choose_folder'), []);
  const openFile = useCallback((id: string) => callOrToast('open_file', { id }), []);
  const openFolder = useCallback((id?: string) => callOrToast('open_folder', id === undefined ? {} : { id }), []);

  return {
    active,
    history,
    progress,
    settings,
    preview,
    isProbing,
    probeError,
    probe,
    clearPreview,
    start,
    stop,
    retry,
    remove,
    clearHistory,
    saveSettings,
    chooseFolder,
    openFile,
    openFolder,
  };
}

export type Downloads = ReturnType<typeof useDownloads>;
