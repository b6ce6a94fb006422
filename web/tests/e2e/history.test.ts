// A long history, and the ages of finished items over time.
import { describe, expect, it } from 'vitest';
import { accessibleNodes, makeItem, openPage, useBrowser } from './harness';

useBrowser();

describe('history over time', () => {
  it('puts every row of a long history in the page, for find and for a screen reader, and keeps them through progress events', async () => {
    const items = Array.from({ length: 300 }, (_, i) => makeItem({ title: `Long ${i}`, created_at: 10_000 - i }));
    const running = makeItem({ status: 'running', title: 'Running one', created_at: 20_000 });
    // The list travels through the fake's answer, not the address (too long for one).
    const p = await openPage({ answers: { list_items: { defer: true } } }, { waitForLoad: false });
    await p.waitForCall('list_items');
    await p.settle('list_items', { value: [...items, running] });
    const titles = () => p.page.getByTestId('history-row').getByTestId('item-title').allTextContents();
    await p.page.getByText('Long 0', { exact: true }).waitFor();
    expect(await p.page.getByTestId('history-list').getByRole('heading').first().textContent()).toBe('History (300)');
    // Without any scrolling, the last row comes into the page.
    await expect.poll(async () => (await titles()).length, { timeout: 40_000 }).toBe(300);
    expect(await titles()).toEqual(items.map((item) => item.title));
    // The browser's own text search, as find-in-page searches.
    expect(await p.page.evaluate(() => (window as unknown as { find(text: string): boolean }).find('Long 299'))).toBe(true);
    expect(await accessibleNodes(p.page, '[data-testid="history-row"]:last-child h3')).toEqual([
      { role: 'heading', name: 'Long 299', description: expect.any(String) },
    ]);
    for (let n = 1; n <= 3; n++) {
      await p.emit({ item: running, progress: { phase: 'downloading', downloaded: n * 100, total: 1000, speed_bps: 10 } });
    }
    await expect.poll(() => p.page.getByTestId('detail-line').textContent()).toContain('30%');
    expect(await titles()).toEqual(items.map((item) => item.title));
    // A finished download goes to the top of the history.
    await p.emit({ item: { ...running, status: 'done' }, progress: null });
    await expect.poll(async () => (await titles())[0]).toBe('Running one');
    expect((await titles()).slice(1)).toEqual(items.map((item) => item.title));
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
