import { describe, expect, it } from 'vitest';
import { allDrawn, FIRST_ROWS, narrowedTo, NOTHING_DRAWN, ROWS_PER_BATCH, rowsToDraw, withNextBatch, type Drawn } from './drawSchedule';
import type { Item } from './types';
import { seededRandom } from '../../tests/seeded';

const item = (id: number, title: string) => ({ id: String(id), title }) as Item;

describe('the drawing schedule, over generated histories and searches', () => {
  const seed = Number(process.env.SCHEDULE_SEED ?? Date.now() % 1_000_000);
  const random = seededRandom(seed);

  it(`shows what the search keeps a batch at a time, its rows first, and every row in the end (seed ${seed})`, () => {
    for (let history = 0; history < 40; history++) {
      let nextId = 0;
      let items = Array.from({ length: Math.floor(random() * 450) }, () => item(nextId++, String(Math.floor(random() * 20))));
      let drawn: Drawn = NOTHING_DRAWN;
      let needle = '';
      const keeps = (text: string) => (it: Item) => text === '' || it.title.includes(text);
      const shownIds = (d: Drawn, matching: Item[]) => {
        const places = new Map(matching.map((it, i) => [it.id, i]));
        const rows = rowsToDraw(items, places, d);
        // The rows stand in the history's order, each shown one with its place in the search's list.
        const inPage = new Set(rows.map((row) => row.item.id));
        expect(rows.map((row) => row.item.id)).toEqual(items.filter((it) => inPage.has(it.id)).map((it) => it.id));
        expect(rows.filter((row) => row.shown && matching[row.index!] !== row.item)).toEqual([]);
        return new Set(rows.filter((row) => row.shown).map((row) => row.item.id));
      };
      for (let step = 0; step < 30; step++) {
        const kind = random();
        if (kind < 0.3) {
          const next = random() < 0.3 ? '' : String(Math.floor(random() * 20)).slice(0, 1 + Math.floor(random() * 2));
          drawn = narrowedTo(drawn, items, keeps(next));
          needle = next;
        } else if (kind < 0.4) {
          items = [item(nextId++, String(Math.floor(random() * 20))), ...items.filter(() => random() < 0.95)];
        }
        const matching = items.filter(keeps(needle));
        const matchingIds = new Set(matching.map((it) => it.id));
        const before = shownIds(drawn, matching);
        // The search never shows a row it leaves out, and its top rows at once.
        expect([...before].filter((id) => !matchingIds.has(id))).toEqual([]);
        expect(matching.slice(0, FIRST_ROWS).filter((it) => !before.has(it.id))).toEqual([]);
        const batches = Math.floor(random() * 4);
        for (let b = 0; b < batches && !allDrawn(items, matching, drawn); b++) {
          const next = withNextBatch(drawn, items, matching, ROWS_PER_BATCH);
          const shownBefore = shownIds(drawn, matching);
          const shownAfter = shownIds(next, matching);
          expect([...shownAfter].filter((id) => !shownBefore.has(id)).length).toBeLessThanOrEqual(ROWS_PER_BATCH);
          // A row the search leaves out comes into the page only once every row it keeps is shown.
          const hiddenCame = [...next.inPage].some((id) => !drawn.inPage.has(id) && !matchingIds.has(id));
          if (hiddenCame) expect(matching.every((it) => shownAfter.has(it.id))).toBe(true);
          drawn = next;
        }
      }
      // Left alone, the schedule ends with every row in the page and exactly the search's shown.
      const matching = items.filter(keeps(needle));
      let rounds = 0;
      while (!allDrawn(items, matching, drawn)) {
        drawn = withNextBatch(drawn, items, matching, ROWS_PER_BATCH);
        rounds++;
      }
      expect(rounds).toBeLessThanOrEqual(Math.ceil((2 * items.length) / ROWS_PER_BATCH) + 1);
      expect([...shownIds(drawn, matching)].sort()).toEqual(matching.map((it) => it.id).sort());
      expect(rowsToDraw(items, new Map(matching.map((it, i) => [it.id, i])), drawn).length).toBe(items.length);
    }
  });
});
