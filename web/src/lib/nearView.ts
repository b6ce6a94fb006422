// Which rows of a scroll box are near its view: one observer for the box,
// told about each row's element, and a row told when it comes near or goes.
import { createContext, useContext, useEffect, useState, type RefObject } from 'react';

type Watcher = (entry: IntersectionObserverEntry) => void;

export class NearView {
  private observer: IntersectionObserver | null = null;
  private readonly watchers = new Map<Element, Watcher>();

  /** `margin`: how far beyond the box's view a row still counts as near (CSS margin syntax). */
  constructor(private readonly margin: string) {}

  /** The scroll box, as a ref callback: null when it goes. */
  readonly setRoot = (root: Element | null): void => {
    this.observer?.disconnect();
    this.observer = null;
    if (root === null) return;
    this.observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) this.watchers.get(entry.target)?.(entry);
      },
      { root, rootMargin: this.margin },
    );
    for (const element of this.watchers.keys()) this.observer.observe(element);
  };

  watch(element: Element, watcher: Watcher): () => void {
    this.watchers.set(element, watcher);
    this.observer?.observe(element);
    return () => {
      this.watchers.delete(element);
      this.observer?.unobserve(element);
    };
  }
}

export const NearViewContext = createContext<NearView | null>(null);

/**
 * Whether the element is near its box's view, starting from `start` until the
 * box has looked, and the height it had when it last went away (so that what
 * stands in for it can keep its place).
 */
export function useNearView(ref: RefObject<Element | null>, start: boolean): { near: boolean; heightAway: number | null } {
  const view = useContext(NearViewContext);
  const [state, setState] = useState<{ near: boolean; heightAway: number | null }>({ near: start, heightAway: null });
  useEffect(() => {
    const element = ref.current;
    if (view === null || element === null) return;
    return view.watch(element, (entry) => {
      const near = entry.isIntersecting;
      setState((prev) =>
        prev.near === near ? prev : { near, heightAway: near ? prev.heightAway : entry.boundingClientRect.height },
      );
    });
  }, [view, ref]);
  return state;
}
