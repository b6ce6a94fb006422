// A long history, and the ages of finished items over time.
import { describe, expect, it } from 'vitest';
import { accessibleNodes, makeItem, openPage, useBrowser } from './harness';
import { seededRandom } from '../seeded';

useBrowser();

describe('history over time', () => {
  // 300 rows, of which the list's view shows three or four.
  const longHistory = () => Array.from({ length: 300 }, (_, i) => makeItem({ title: `Long ${i}`, created_at: 10_000 - i }));

  async function openLong(items: ReturnType<typeof makeItem>[]) {
    // The list travels through the fake's answer, not the address (too long for one).
    const p = await openPage({ answers: { list_items: { defer: true } } }, { waitForLoad: false });
    await p.waitForCall('list_items');
    // Counts the rows each change of the page brings into sight at once, from
    // the first: those added shown, and those shown that were hidden.
    await p.page.evaluate(() => {
      const w = window as unknown as { __mostRowsAtOnce: number };
      w.__mostRowsAtOnce = 0;
      const isRow = (node: Node): node is HTMLElement => node instanceof HTMLElement && node.dataset.testid === 'history-row';
      new MutationObserver((records) => {
        const shown = new Set<HTMLElement>();
        for (const record of records) {
          for (const node of record.addedNodes) if (isRow(node)) shown.add(node);
          if (record.type === 'attributes' && isRow(record.target) && record.oldValue !== null) shown.add(record.target);
        }
        const count = [...shown].filter((row) => !row.hidden).length;
        w.__mostRowsAtOnce = Math.max(w.__mostRowsAtOnce, count);
      }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'], attributeOldValue: true });
    });
    await p.settle('list_items', { value: items });
    // The rows the search shows; those it leaves out stay in the page, hidden.
    const rows = p.page.locator('[data-testid="history-row"]:not([hidden])');
    const mostRowsAtOnce = () => p.page.evaluate(() => (window as unknown as { __mostRowsAtOnce: number }).__mostRowsAtOnce);
    // Every row's title, drawn whole or not.
    const rowTitles = async () => (await rows.allTextContents()).map((text) => /Long \d+|Running one/.exec(text)?.[0]);
    const wholeTitles = () => rows.getByTestId('item-title').allTextContents();
    return { p, rows, mostRowsAtOnce, rowTitles, wholeTitles };
  }

  it('puts every row of a long history in the page for find and a reader, drawing only those near the view whole', async () => {
    const items = longHistory();
    const running = makeItem({ status: 'running', title: 'Running one', created_at: 20_000 });
    const { p, rows, mostRowsAtOnce, rowTitles, wholeTitles } = await openLong([...items, running]);
    await p.page.getByText('Long 0', { exact: true }).waitFor();
    expect(await p.page.getByTestId('history-list').getByRole('heading').first().textContent()).toBe('History (300)');
    // Without any scrolling, the last row comes into the page, a batch at a time.
    await expect.poll(() => rows.count(), { timeout: 40_000 }).toBe(300);
    expect(await rowTitles()).toEqual(items.map((item) => item.title));
    expect(await mostRowsAtOnce()).toBeLessThanOrEqual(100);
    // Only the rows near the view are whole; a far one is its title, status, size and age.
    const whole = await wholeTitles();
    expect(whole.length).toBeLessThan(30);
    expect(whole.slice(0, 4)).toEqual(['Long 0', 'Long 1', 'Long 2', 'Long 3']);
    expect(await rows.last().textContent()).toBe('Long 299 \u00b7 DONE \u00b7 12.3 MB \u00b7 5m ago');
    // The browser's own text search, as find-in-page searches.
    expect(await p.page.evaluate(() => (window as unknown as { find(text: string): boolean }).find('Long 299'))).toBe(true);
    // A reader gets a list named by its heading, each row an item of it with its place.
    expect(await accessibleNodes(p.page, '[data-testid="history-list"] [role="list"]')).toEqual([{ role: 'list', name: 'HISTORY (300)', description: '' }]);
    // A whole row is named as a far row reads: name, status, size and age.
    expect(await accessibleNodes(p.page, '[data-testid="history-row"]:first-child')).toEqual([
      { role: 'listitem', name: 'Long 0 \u00b7 DONE \u00b7 12.3 MB \u00b7 5m ago', description: '' },
    ]);
    expect((await accessibleNodes(p.page, '[data-testid="history-row"]:last-child'))[0].role).toBe('listitem');
    expect(await rows.last().evaluate((e) => [e.getAttribute('aria-posinset'), e.getAttribute('aria-setsize')])).toEqual(['300', '300']);

    // A far row that takes the focus (a reader's cursor, a script) is drawn whole where it is.
    await rows.nth(150).evaluate((e) => (e as HTMLElement).focus({ preventScroll: true }));
    await expect.poll(() => rows.nth(150).getByTestId('item-title').textContent()).toBe('Long 150');
    await expect.poll(() => rows.nth(150).getByRole('button').count()).toBe(4);

    // Scrolled to the end: the last rows are drawn whole and the first ones go
    // back to text, keeping their height.
    const firstHeight = await rows.first().evaluate((e) => e.getBoundingClientRect().height);
    await p.page.locator('[data-testid="history-list"] [role="list"]').evaluate((e) => (e.scrollTop = e.scrollHeight));
    await expect.poll(() => rows.last().getByTestId('item-title').textContent()).toBe('Long 299');
    await expect.poll(() => rows.first().getByTestId('item-title').count()).toBe(0);
    expect(await rows.first().evaluate((e) => e.getBoundingClientRect().height)).toBe(firstHeight);
    expect((await wholeTitles()).length).toBeLessThan(30);

    for (let n = 1; n <= 3; n++) {
      await p.emit({ item: running, progress: { phase: 'downloading', downloaded: n * 100, total: 1000, speed_bps: 10 } });
    }
    await expect.poll(() => p.page.getByTestId('detail-line').textContent()).toContain('30%');
    expect(await rowTitles()).toEqual(items.map((item) => item.title));
    // A finished download goes to the top of the history, and a reader is told.
    await p.emit({ item: { ...running, status: 'done' }, progress: null });
    await expect.poll(async () => (await rowTitles())[0]).toBe('Running one');
    expect((await rowTitles()).slice(1)).toEqual(items.map((item) => item.title));
  });

  it('draws whole the rows where a scrolled list comes to rest, not every row it passes over', async () => {
    const items = longHistory();
    const { p, rows } = await openLong(items);
    await expect.poll(() => rows.count(), { timeout: 40_000 }).toBe(300);
    const list = p.page.locator('[data-testid="history-list"] [role="list"]');
    // Scrolls to the end a step each frame, counting the rows drawn whole on
    // the way. A frame that comes late lets the list stand still long enough
    // to be drawn where it is: what that step and the next draw is not
    // counted, so a busy machine cannot fail the test.
    const drawnOnTheWay = await list.evaluate(async (box) => {
      const standStillMs = 100; // below the list's own rest, with room for timer slack
      let drawn = 0;
      const observer = new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node instanceof HTMLElement && node.querySelector('[data-testid="item-title"]')) drawn++;
          }
        }
      });
      observer.observe(box, { childList: true, subtree: true });
      let counted = 0;
      let stepped = performance.now();
      let lateBefore = false;
      while (box.scrollTop + box.clientHeight < box.scrollHeight) {
        const before = drawn;
        box.scrollTop += 400;
        await new Promise(requestAnimationFrame);
        // What this step brings is drawn before it is counted.
        await new Promise((resolve) => setTimeout(resolve, 0));
        const now = performance.now();
        const late = now - stepped >= standStillMs;
        if (!late && !lateBefore) counted += drawn - before;
        lateBefore = late;
        stepped = now;
      }
      observer.disconnect();
      return counted;
    });
    // Every one of the 300 passes near the view; none is drawn while the
    // list keeps moving.
    expect(drawnOnTheWay).toBeLessThan(100);
    // Where it stops, the rows are drawn whole, and those it left go back to text.
    await expect.poll(() => rows.last().getByTestId('item-title').textContent()).toBe('Long 299');
    await expect.poll(() => rows.first().getByTestId('item-title').count()).toBe(0);
  });

  it('draws a row that comes in at the top of the list whole from its first frame', async () => {
    const items = longHistory();
    const { p, rows } = await openLong(items);
    await expect.poll(() => rows.count(), { timeout: 40_000 }).toBe(300);
    await expect.poll(() => rows.first().getByTestId('item-title').textContent()).toBe('Long 0');
    // Whether the new row had its whole drawing when it entered the page.
    await p.page.evaluate(() => {
      const w = window as unknown as { __cameWhole: boolean | null };
      w.__cameWhole = null;
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node instanceof HTMLElement && node.dataset.id === 'newest') w.__cameWhole = node.querySelector('[data-testid="item-title"]') !== null;
          }
        }
      }).observe(document.querySelector('[data-testid="history-list"] [role="list"]')!, { childList: true });
    });
    await p.emit({ item: makeItem({ id: 'newest', title: 'Newest', created_at: 20_000 }), progress: null });
    await expect.poll(() => p.page.evaluate(() => (window as unknown as { __cameWhole: boolean | null }).__cameWhole)).toBe(true);
    await expect.poll(() => rows.first().getByRole('button').count()).toBe(4);
  });

  it('keeps Tab going from row to row down a long history', async () => {
    const items = longHistory();
    const { p, rows } = await openLong(items);
    await expect.poll(() => rows.count(), { timeout: 40_000 }).toBe(300);
    await rows.first().getByRole('button').first().focus();
    // Four buttons a row: forty presses go through ten rows, past those drawn whole at first.
    const focusedRows: number[] = [];
    for (let i = 0; i < 40; i++) {
      await p.page.keyboard.press('Tab');
      focusedRows.push(
        await p.page.evaluate(() => {
          const row = document.activeElement?.tagName === 'BUTTON' ? document.activeElement.closest('[data-testid="history-row"]') : null;
          return row === null ? -1 : [...row.parentElement!.children].indexOf(row);
        }),
      );
    }
    expect(focusedRows).toEqual(Array.from({ length: 40 }, (_, i) => Math.floor((i + 1) / 4)));
  });

  it('shows the rows of a search that narrows and grows again, in the history\'s order', async () => {
    const items = longHistory();
    const { p, rows, mostRowsAtOnce, rowTitles } = await openLong(items);
    await expect.poll(() => rows.count(), { timeout: 40_000 }).toBe(300);
    const search = p.page.getByRole('searchbox', { name: 'Search the history' });
    for (const [text, shown] of [
      ['long 29', ['Long 29', ...Array.from({ length: 10 }, (_, i) => `Long ${290 + i}`)]],
      ['', items.map((item) => item.title)],
      ['Long 1', items.map((item) => item.title).filter((title) => title.startsWith('Long 1'))],
      ['Long', items.map((item) => item.title)],
    ] as const) {
      await search.fill(text);
      await expect.poll(() => rows.count(), { timeout: 40_000 }).toBe(shown.length);
      expect(await rowTitles()).toEqual(shown);
    }
    expect(await mostRowsAtOnce()).toBeLessThanOrEqual(100);
  });

  it('shows the rows a cleared search brings back a batch a frame, the search\'s first, over 1,000 rows', async () => {
    const items = Array.from({ length: 1000 }, (_, i) => makeItem({ title: `Long ${i}`, created_at: 10_000 - i }));
    const { p, rows, mostRowsAtOnce, rowTitles } = await openLong(items);
    await expect.poll(() => rows.count(), { timeout: 60_000 }).toBe(1000);
    const search = p.page.getByRole('searchbox', { name: 'Search the history' });
    await search.fill('long 99');
    await expect.poll(() => rows.count()).toBe(11);
    // Every frame's time from the key that clears the search until every row is shown again.
    await p.page.evaluate(() => {
      const w = window as unknown as { __frames: number[] };
      w.__frames = [];
      const tick = () => {
        w.__frames.push(performance.now());
        if (document.querySelectorAll('[data-testid="history-row"]:not([hidden])').length < 1000) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    // The rows at the top of the list come in the first frame.
    const firstShown = p.page.evaluate(
      () =>
        new Promise<string[]>((done) => {
          new MutationObserver((_, observer) => {
            observer.disconnect();
            requestAnimationFrame(() => done([...document.querySelectorAll('[data-testid="history-row"]:not([hidden]) [data-testid="item-title"]')].map((e) => e.textContent ?? '')));
          }).observe(document.querySelector('[role="list"]')!, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
        }),
    );
    await search.fill('');
    expect((await firstShown).slice(0, 4)).toEqual(['Long 0', 'Long 1', 'Long 2', 'Long 3']);
    await expect.poll(() => rows.count(), { timeout: 60_000 }).toBe(1000);
    expect(await rowTitles()).toEqual(items.map((item) => item.title));
    const frames = await p.page.evaluate(() => (window as unknown as { __frames: number[] }).__frames);
    const longestPause = Math.max(...frames.slice(1).map((at, i) => at - frames[i]));
    // A batch is a frame's work: the page answers between them. (Showing
    // every row in one frame takes about 0.1 s here, and many times that in
    // the window's engine; the bound holds on a busy machine.)
    expect(longestPause).toBeLessThan(300);
    expect(await mostRowsAtOnce()).toBeLessThanOrEqual(100);
    // Every row can be reached with its place in the list.
    const places = await p.page.locator('[data-testid="history-row"]').evaluateAll((all) => all.map((row) => Number(row.getAttribute('aria-posinset'))));
    expect(places).toEqual(items.map((_, i) => i + 1));
  });

  it('says a failed row\'s error, cut short, whether the row is drawn whole or far from the view', async () => {
    const long = `Error: ${'\u{1f600}x'.repeat(300)}`;
    const failed = (error: string) => ({ status: 'failed', error, size_bytes: null });
    const items = Array.from({ length: 30 }, (_, i) =>
      makeItem({ title: `Long ${i}`, created_at: 10_000 - i, ...(i === 0 ? failed('HTTP Error 403: Forbidden') : i === 29 ? failed(long) : {}) }),
    );
    const { p, rows } = await openLong(items);
    await expect.poll(() => rows.count()).toBe(30);
    const cut = `${Array.from(long).slice(0, 199).join('')}\u2026`;
    expect(await rows.last().textContent()).toBe(`Long 29 \u00b7 FAILED \u00b7 ${cut} \u00b7 5m ago`);
    expect(await accessibleNodes(p.page, '[data-testid="history-row"]:first-child')).toEqual([
      { role: 'listitem', name: 'Long 0 \u00b7 FAILED \u00b7 HTTP Error 403: Forbidden \u00b7 5m ago', description: '' },
    ]);
    // Drawn whole, the row shows the whole error and is named with the same cut one.
    await rows.last().focus();
    await rows.last().getByTestId('item-error').waitFor();
    expect(await rows.last().getByTestId('item-error').textContent()).toBe(long);
    expect((await accessibleNodes(p.page, '[data-testid="history-row"]:last-child'))[0].name).toBe(`Long 29 \u00b7 FAILED \u00b7 ${cut} \u00b7 5m ago`);
  });

  it('shows exactly the rows a search matches, over generated histories and searches', async () => {
    const seed = Number(process.env.HISTORY_SEED ?? Date.now() % 1_000_000);
    const random = seededRandom(seed);
    const pick = <T,>(from: readonly T[]): T => from[Math.floor(random() * from.length)];
    const words = ['Cooking', 'pasta', 'Run', 'cat', 'Ünïcode', '日本', 'video', 'Live', 'x', 'Morning'];
    const items = Array.from({ length: 120 }, (_, i) =>
      makeItem({
        title: `${pick(words)} ${pick(words)} ${i}`,
        author: pick(['Chef', '', 'PASTA fan', 'Runner']),
        platform: pick(['youtube', 'tiktok', 'twitch', 'bilibili']),
        source_url: `https://${pick(['a.example', 'b.test'])}/${pick(words)}/${i}`,
        created_at: 10_000 - i,
      }),
    );
    // The rule as a user reads it: any of title, author, platform and link
    // holds the text, ignoring case and the blanks around it.
    const expected = (text: string) => {
      const needle = text.trim().toLowerCase();
      return items
        .filter((item) => [item.title, item.author, item.platform, item.source_url].some((field) => field.toLowerCase().includes(needle)))
        .map((item) => item.id);
    };
    const { p, rows } = await openLong(items);
    const search = p.page.getByRole('searchbox', { name: 'Search the history' });
    // Searches start while the rows are still coming in.
    for (let step = 0; step < 25; step++) {
      let text = '';
      const kind = random();
      if (kind < 0.7) {
        const field = String(pick(items)[pick(['title', 'author', 'platform', 'source_url'] as const)]);
        const from = Math.floor(random() * field.length);
        text = field.slice(from, from + 1 + Math.floor(random() * 6));
        text = [...text].map((c) => (random() < 0.3 ? c.toUpperCase() : c)).join('');
        if (random() < 0.3) text = ` ${text}  `;
      } else if (kind < 0.85) {
        text = 'zq' + String(step);
      }
      await search.fill(text);
      const want = expected(text);
      await expect
        .poll(() => rows.evaluateAll((all) => all.map((row) => row.dataset.id)), { message: `seed ${seed}, step ${step}, search "${text}"` })
        .toEqual(want);
      const places = await rows.evaluateAll((all) => all.map((row) => row.getAttribute('aria-posinset')));
      expect(places, `seed ${seed}, step ${step}`).toEqual(want.map((_, i) => String(i + 1)));
      expect(await p.page.getByText('Nothing found.').count(), `seed ${seed}, step ${step}`).toBe(want.length === 0 ? 1 : 0);
    }
  });

  it('keeps every row element in the page as a search is typed key by key and cleared, hiding those it leaves out', async () => {
    const items = longHistory();
    const { p, rows, rowTitles } = await openLong(items);
    await expect.poll(() => rows.count(), { timeout: 40_000 }).toBe(300);
    // Each row element is marked, and every row element that enters or leaves the page counted.
    await p.page.evaluate(() => {
      const w = window as unknown as { __rowsMoved: number };
      w.__rowsMoved = 0;
      document.querySelectorAll<HTMLElement>('[data-testid="history-row"]').forEach((row) => (row.dataset.mark = row.dataset.id));
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of [...record.addedNodes, ...record.removedNodes]) {
            if (node instanceof HTMLElement && node.dataset.testid === 'history-row') w.__rowsMoved++;
          }
        }
      }).observe(document.body, { childList: true, subtree: true });
    });
    const rowsMoved = () => p.page.evaluate(() => (window as unknown as { __rowsMoved: number }).__rowsMoved);
    // Whether each row in the page, shown or hidden, is the element it was before the search.
    const sameElements = () => p.page.getByTestId('history-row').evaluateAll((all) => all.map((row) => row.dataset.mark === row.dataset.id));
    const search = p.page.getByRole('searchbox', { name: 'Search the history' });
    await search.focus();
    // Each of "l", "lo", "lon", "long" matches every row.
    for (const key of 'long') {
      await p.page.keyboard.type(key);
      await expect.poll(() => search.inputValue()).toBe('long'.slice(0, 'long'.indexOf(key) + 1));
      await expect.poll(() => rows.count()).toBe(300);
    }
    // "long 2" shows Long 2, 20 to 29 and 200 to 299, in their places for a reader.
    await p.page.keyboard.type(' 2');
    const matching = items.map((item) => item.title).filter((title) => title.startsWith('Long 2'));
    await expect.poll(() => rowTitles()).toEqual(matching);
    expect(await rows.last().evaluate((e) => [e.getAttribute('aria-posinset'), e.getAttribute('aria-setsize')])).toEqual([
      String(matching.length),
      String(matching.length),
    ]);
    // Nothing found: the empty state, every row still in the page.
    await p.page.keyboard.type('x');
    await expect.poll(() => p.page.getByText('Nothing found.').count()).toBe(1);
    expect(await rows.count()).toBe(0);
    // Cleared: every row shown again, at once and in its place.
    await p.page.keyboard.press('Control+A');
    await p.page.keyboard.press('Backspace');
    await expect.poll(() => rows.count()).toBe(300);
    expect(await rowTitles()).toEqual(items.map((item) => item.title));
    expect(await rows.last().evaluate((e) => e.getAttribute('aria-posinset'))).toBe('300');
    expect(await p.page.getByText('Nothing found.').count()).toBe(0);
    // Not one row element was created or dropped on the way.
    expect(await rowsMoved()).toBe(0);
    expect(await sameElements()).toEqual(items.map(() => true));
  });

  // Last in the file: the page keeps the fake clock from here on.
  it('keeps the ages current while the page stays open', async () => {
    const now = Date.now();
    const fresh = makeItem({ title: 'Fresh', size_bytes: null, updated_at: now - 30_000 });
    const older = makeItem({ title: 'Older', size_bytes: null, updated_at: now - 5 * 60_000 });
    const p = await openPage({ answers: { list_items: { value: [fresh, older] } } }, { fakeClock: true });
    const footers = () => p.page.getByTestId('history-row').getByTestId('item-footer').allTextContents();
    await p.page.getByText('Older', { exact: true }).waitFor();
    expect(await footers()).toEqual(['Just now', '5m ago']);
    await p.page.clock.runFor(60_000);
    expect(await footers()).toEqual(['1m ago', '6m ago']);
    await p.page.clock.runFor(55 * 60_000);
    expect(await footers()).toEqual(['56m ago', '1h ago']);
  });
});
