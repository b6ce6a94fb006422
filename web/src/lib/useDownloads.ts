// The page's one holder of application state. It reads the list once, then
// keeps every item current from "download-progress" events only.
import { useCallback, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import toast from 'react-hot-toast';
import { errorText, invoke, listen } from './bridge';
import { importLegacyOnce } from './flows';
import { EMPTY_ITEM_MAP, isActive, newestFirst, withItem, withList, withoutHistory, withoutItem, type ItemMap } from './itemMap';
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

/** An item that ended after the page knew it queued or running; `key` counts the endings. */
export type Ending = { readonly key: number; readonly item: Item };

/** How many endings the page keeps to tell: a reader is told of each as it comes. */
const ENDINGS_KEPT = 5;

export function useDownloads() {
  const [items, setItems] = useState<ItemMap>(EMPTY_ITEM_MAP);
  const [progress, setProgress] = useState<Map<string, Progress | null>>(() => new Map());
  const [settings, setSettings] = useState<Settings | null>(null);
  const [preview, setPreview] = useState<Preview | null>(null);
  const [isProbing, setIsProbing] = useState(false);
  const [probeError, setProbeError] = useState<string | null>(null);
  const removedIds = useRef<Set<string>>(new Set());
  const [endings, setEndings] = useState<readonly Ending[]>([]);
  // What the events and the list said of each id: queued or running, or not;
  // an event's word stands over the list's, which is older. An ending is seen
  // on the event that brings it, whether or not the page drew the item
  // running in between: an item that fails at once sends both in the same
  // breath.
  const toldActive = useRef<Map<string, boolean>>(new Map());
  const endingCount = useRef(0);

  // Before the first paint rather than after it: the list is asked for as
  // soon as the page can ask.
  useLayoutEffect(() => {
    let unmounted = false;

    const onEvent = (payload: ProgressEvent) => {
      if (unmounted || !payload || !payload.item) return;
      const { item } = payload;
      if (removedIds.current.has(item.id)) return;
      const wasActive = toldActive.current.get(item.id) === true;
      toldActive.current.set(item.id, isActive(item));
      if (wasActive && !isActive(item)) {
        const key = ++endingCount.current;
        setEndings((prev) => [...prev.slice(1 - ENDINGS_KEPT), { key, item }]);
      }
      setItems((prev) => withItem(prev, item));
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
      if (Array.isArray(list)) {
        for (const item of list) if (isActive(item) && !toldActive.current.has(item.id)) toldActive.current.set(item.id, true);
      }
      // Drawn at once: a list that is here before the page's first paint is in
      // that paint, and the history never shows empty before its rows.
      flushSync(() => {
        if (Array.isArray(list)) {
          // An item removed while the list was on its way stays removed; one an
          // event told of meanwhile is as the event told.
          setItems((prev) => withList(prev, list, (id) => removedIds.current.has(id)));
        }
        if (loaded !== undefined && loaded !== null) setSettings(loaded);
      });
    })();

    return () => {
      unmounted = true;
      subscription.then((unlisten) => unlisten()).catch(() => {});
    };
  }, []);

  // An item's place is given before it enters either part and holds while
  // it stays there: each list is sorted again only when its own part changes.
  const active = useMemo(() => newestFirst(items.running, items.place), [items.running]);
  const history = useMemo(() => newestFirst(items.ended, items.place), [items.ended]);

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
    setItems((prev) => withoutItem(prev, id));
  }, []);

  const clearHistory = useCallback(async () => {
    const answer = await callOrToast('clear_history');
    if (answer === undefined) return;
    setItems(withoutHistory);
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
    endings,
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
