// Which rows of a scroll box are near its view. It is worked out from where
// the box stands whenever it changes size, gains or loses rows, or comes to
// rest after scrolling, rather than by an intersection observer on every row:
// such an observer works out each of its rows again at every frame the page
// draws, so a long history would make every running download's progress cost
// more.
//
// While the box scrolls, nothing is worked out: the rows it only passes over
// stay as they are, and those it stops near are told once it has stood still
// a moment. Telling every row it flies past, each drawn whole and let go a
// frame later, left the web engine holding tens of MiB more after each long
// scroll, memory it does not give back. A scroll that follows the focus into
// the box (Tab to the next row's button) is worked out at once: the next Tab
// needs the rows around the focus as they are.
import { createContext, useContext, useEffect, useState, type RefObject } from 'react';

type Watcher = (near: boolean, height: number) => void;

export class NearView {
  private root: HTMLElement | null = null;
  private resize: ResizeObserver | null = null;
  private readonly watchers = new Map<Element, Watcher>();
  // What each row was last told: a row is told at the first look whatever it is.
  private readonly told = new Map<Element, boolean>();
  private frame = 0;
  private settling: ReturnType<typeof setTimeout> | undefined;
  private focusMoved = false;

  /**
   * `reach`: how far beyond the box's view a row still counts as near, in view
   * heights; `restMs`: how long the box stands still after scrolling before
   * its rows are told.
   */
  constructor(
    private readonly reach: number,
    private readonly restMs: number,
  ) {}

  /** The scroll box, as a ref callback: null when it goes. */
  readonly setRoot = (root: HTMLElement | null): void => {
    this.root?.removeEventListener('scroll', this.scrolled);
    this.root?.removeEventListener('focusin', this.focused);
    this.resize?.disconnect();
    this.resize = null;
    clearTimeout(this.settling);
    this.root = root;
    if (root === null) return;
    root.addEventListener('scroll', this.scrolled, { passive: true });
    root.addEventListener('focusin', this.focused);
    this.resize = new ResizeObserver(this.schedule);
    this.resize.observe(root);
    this.schedule();
  };

  watch(element: Element, watcher: Watcher): () => void {
    this.watchers.set(element, watcher);
    this.schedule();
    return () => {
      this.watchers.delete(element);
      this.told.delete(element);
      // The rows below a row that went move up into its place.
      this.schedule();
    };
  }

  /** Works the rows out again at the next frame: some were shown or hidden. */
  readonly refresh = (): void => this.schedule();

  private readonly scrolled = (): void => {
    clearTimeout(this.settling);
    if (this.focusMoved) this.schedule();
    else this.settling = setTimeout(this.schedule, this.restMs);
  };

  private readonly focused = (): void => {
    this.focusMoved = true;
    this.schedule();
  };

  private readonly schedule = (): void => {
    if (this.frame !== 0) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.look();
    });
  };

  private look(): void {
    const root = this.root;
    // The scroll a focus change brings comes before this look.
    this.focusMoved = false;
    if (root === null) return;
    const view = root.getBoundingClientRect();
    const from = view.top - view.height * this.reach;
    const to = view.bottom + view.height * this.reach;
    // The rows stand one below the other in the box's order: the first near
    // one is found by halving, the rest follow it. A hidden row has no place
    // and is told nothing until it is shown.
    const rows = Array.from(root.children).filter((row) => this.watchers.has(row) && !(row as HTMLElement).hidden);
    let low = 0;
    let high = rows.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (rows[middle].getBoundingClientRect().bottom < from) low = middle + 1;
      else high = middle;
    }
    const near = new Set<Element>();
    for (let i = low; i < rows.length && rows[i].getBoundingClientRect().top <= to; i++) near.add(rows[i]);
    let changed = false;
    for (const row of rows) {
      const isNear = near.has(row);
      if (this.told.get(row) === isNear) continue;
      changed = true;
      this.told.set(row, isNear);
      this.watchers.get(row)?.(isNear, row.getBoundingClientRect().height);
    }
    // Rows drawn anew move the ones below them: look again once they are.
    if (changed) this.schedule();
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
    return view.watch(element, (near, height) => {
      setState((prev) => (prev.near === near ? prev : { near, heightAway: near ? prev.heightAway : height }));
    });
  }, [view, ref]);
  return state;
}
