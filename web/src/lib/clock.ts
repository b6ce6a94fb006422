// One clock for every age shown on the page ("Just now", "5m ago"): a single
// timer while anything shows an age, and a component redraws only when its
// own text changes.
import { useSyncExternalStore } from 'react';
import { formatRelativeTime } from './format';

/** How often the ages are looked at again; the finest of them counts minutes. */
export const AGE_TICK_MS = 15_000;

let now = Date.now();
const listeners = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | undefined;

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  if (timer === undefined) {
    now = Date.now();
    timer = setInterval(() => {
      now = Date.now();
      for (const l of listeners) l();
    }, AGE_TICK_MS);
  }
  return () => {
    listeners.delete(listener);
    if (listeners.size === 0 && timer !== undefined) {
      clearInterval(timer);
      timer = undefined;
    }
  };
}

/**
 * The age of `timeMs` as text, kept current while the component is shown. A
 * component that mounts while the clock is stopped starts it, and React reads
 * the text again once it has subscribed.
 */
export function useRelativeTime(timeMs: number): string {
  return useSyncExternalStore(subscribe, () => formatRelativeTime(timeMs, now));
}
