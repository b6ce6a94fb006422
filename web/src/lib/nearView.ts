// Which rows of a scroll box are near its view. It is worked out from where
// the box stands whenever it changes size, its rows change, or it comes to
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
//
// The answer goes to one listener, the list, as the ids (`data-id`) of the
// near rows: the rows themselves hold no state or subscription of their own,
// which a thousand rows would each pay for in the page's memory.

/**
 * As the box last looked: the rows it placed (those shown), those of them
 * near the view, and the height each row had when it last went away.
 */
export type NearRows = { placed: ReadonlySet<string>; near: ReadonlySet<string>; heightAway: ReadonlyMap<string, number> };

export class NearView {
  private root: HTMLElement | null = null;
  private resize: ResizeObserver | null = null;
  private told: NearRows | null = null;
  private frame = 0;
  private settling: ReturnType<typeof setTimeout> | undefined;
  private focusMoved = false;

  /**
   * `reach`: how far beyond the box's view a row still counts as near, in view
   * heights; `restMs`: how long the box stands still after scrolling before
   * its rows are worked out; `tell`: hears each change of the near rows.
   */
  constructor(
    private readonly reach: number,
    private readonly restMs: number,
    private readonly tell: (rows: NearRows) => void,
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

  /** Works the rows out again at the next frame: some came, went, or were shown or hidden. */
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
    // and is near nothing until it is shown.
    const rows = Array.from(root.children as HTMLCollectionOf<HTMLElement>).filter((row) => row.dataset.id !== undefined && !row.hidden);
    let low = 0;
    let high = rows.length;
    while (low < high) {
      const middle = (low + high) >> 1;
      if (rows[middle].getBoundingClientRect().bottom < from) low = middle + 1;
      else high = middle;
    }
    const near = new Set<string>();
    for (let i = low; i < rows.length && rows[i].getBoundingClientRect().top <= to; i++) near.add(rows[i].dataset.id!);
    const placed = new Set(rows.map((row) => row.dataset.id!));
    const before = this.told;
    if (before !== null && sameSet(near, before.near) && sameSet(placed, before.placed)) return;
    // A row that goes away keeps the height it had near the view.
    const heightAway = new Map(before?.heightAway);
    if (before !== null) {
      for (const row of rows) {
        const id = row.dataset.id!;
        if (before.near.has(id) && !near.has(id)) heightAway.set(id, row.getBoundingClientRect().height);
      }
    }
    this.told = { placed, near, heightAway };
    this.tell(this.told);
    // Rows drawn anew move the ones below them: look again once they are.
    this.schedule();
  }
}

function sameSet(a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a.size !== b.size) return false;
  for (const id of a) if (!b.has(id)) return false;
  return true;
}
