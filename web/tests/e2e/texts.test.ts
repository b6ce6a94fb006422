// How the page copes with what it cannot choose: right-to-left and very long
// backend texts, unknown names, links of every shape, narrow windows, and the
// keyboard user's focus.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { makeItem, openPage, screenshot, useBrowser } from './harness';

useBrowser();

const RTL_TITLE = '\u0645\u0642\u0637\u0639 \u062c\u062f\u064a\u062f: \u0627\u0644\u062c\u0632\u0621 2 (2024)';
const RTL_AUTHOR = '\u05e2\u05e8\u05d5\u05e5 \u05d4\u05d1\u05d3\u05d9\u05e7\u05d5\u05ea \u05e9\u05dc \u05d9\u05e9\u05e8\u05d0\u05dc \u05d4\u05d2\u05d3\u05d5\u05dc';
const LONG_AUTHOR = 'W'.repeat(50);
const LONG_PLATFORM = 'Averyveryverylongplatformname'.repeat(7).slice(0, 200);

async function probe(page: Page) {
  await page.locator('#url').fill('https://example.org/watch');
  await page.getByRole('button', { name: 'FETCH INFO' }).click();
  await page.getByTestId('preview').waitFor();
}

const direction = (locator: Locator) => locator.evaluate((e) => getComputedStyle(e).direction);

describe('text direction', () => {
  it('shows right-to-left titles, authors and errors in their own direction', async () => {
    const info = { title: RTL_TITLE, author: RTL_AUTHOR, thumbnail: null, platform: '\u05e4\u05dc\u05d8\u05e4\u05d5\u05e8\u05de\u05d4', is_live: false };
    const rtlItem = makeItem({ title: RTL_TITLE, author: RTL_AUTHOR, status: 'failed', error: '\u05d4\u05d4\u05d5\u05e8\u05d3\u05d4 \u05e0\u05db\u05e9\u05dc\u05d4' });
    const ltrItem = makeItem({ title: 'A plain title', author: 'Some Channel' });
    const refusal = '\u05d4\u05d4\u05d5\u05e8\u05d3\u05d4 \u05e0\u05d3\u05d7\u05ea\u05d4 (HTTP 403)';
    const p = await openPage({ answers: { video_info: { value: info }, list_items: { value: [rtlItem, ltrItem] }, start: { error: refusal } } });
    await probe(p.page);
    const preview = p.page.getByTestId('preview');
    expect(await direction(preview.getByRole('heading', { name: RTL_TITLE }))).toBe('rtl');
    expect(await direction(preview.getByText(RTL_AUTHOR))).toBe('rtl');
    expect(await direction(preview.getByTestId('preview-platform').getByText('\u05e4\u05dc\u05d8\u05e4\u05d5\u05e8\u05de\u05d4'))).toBe('rtl');

    const [rtlRow, ltrRow] = [p.page.getByTestId('history-row').nth(0), p.page.getByTestId('history-row').nth(1)];
    expect(await direction(rtlRow.getByTestId('item-title'))).toBe('rtl');
    // the author is cut where it ends: the ellipsis stands at its left
    expect(await direction(rtlRow.getByText(RTL_AUTHOR))).toBe('rtl');
    expect(await direction(rtlRow.getByTestId('item-error'))).toBe('rtl');
    expect(await direction(ltrRow.getByTestId('item-title'))).toBe('ltr');
    expect(await direction(ltrRow.getByText('Some Channel'))).toBe('ltr');
    await p.page.getByRole('button', { name: 'START DOWNLOAD NOW' }).click();
    expect(await direction(p.page.getByText(refusal))).toBe('rtl');
    await p.page.waitForTimeout(400); // the toast's entry animation
    await screenshot(p.page, 'rtl-1100');
  });
});

describe('long texts', () => {
  const longItem = () =>
    makeItem({
      title: 'T'.repeat(300),
      author: LONG_AUTHOR,
      platform: LONG_PLATFORM,
      error: 'E'.repeat(300),
      file_path: `/home/user/${'d'.repeat(300)}.mp4`,
      status: 'done',
    });
  const longRunning = () => ({ ...longItem(), id: '1800000000000', status: 'running' });

  it.each([
    { width: 1100, height: 780 },
    { width: 800, height: 700 },
    { width: 400, height: 480 },
  ])('keep every button on screen at $width px', async (viewport) => {
    const info = { title: 'X'.repeat(300), author: LONG_AUTHOR, thumbnail: null, platform: LONG_PLATFORM, is_live: false };
    const p = await openPage({ viewport, answers: { video_info: { value: info }, list_items: { value: [longItem(), longRunning()] } } });
    await probe(p.page);
    await p.page.getByTestId('history-row').waitFor();
    // nothing runs past the window's right edge
    expect(await p.page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(viewport.width);
    const card = await p.page.getByTestId('preview').boundingBox();
    for (const inside of [p.page.getByTestId('preview-author'), p.page.getByTestId('preview-platform')]) {
      const box = (await inside.boundingBox())!;
      expect(box.x + box.width).toBeLessThanOrEqual(card!.x + card!.width);
    }
    await screenshot(p.page, `long-texts-${viewport.width}`, { fullPage: true });
    // every button lies inside the window's width and takes a click at its own centre
    const buttons = p.page.locator('main button');
    for (let i = 0; i < (await buttons.count()); i++) {
      const button = buttons.nth(i);
      await button.scrollIntoViewIfNeeded();
      const box = (await button.boundingBox())!;
      const name = await button.evaluate((e) => e.getAttribute('aria-label') ?? e.textContent);
      expect(box.x, name!).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width, name!).toBeLessThanOrEqual(viewport.width);
      const hit = await button.evaluate((e) => {
        const r = e.getBoundingClientRect();
        return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
      });
      expect(hit, name!).toBe(true);
    }
    await p.page.getByRole('button', { name: 'Dismiss preview' }).click();
    await expect.poll(() => p.page.getByTestId('preview').count()).toBe(0);
  });

  it('never parts a figure from its unit', async () => {
    const p = await openPage({ viewport: { width: 400, height: 480 } });
    const item = makeItem({ status: 'running', kind: 'audio', quality: 'mp3', size_bytes: 1_073_000_000 });
    await p.emit({ item, progress: { phase: 'audio', downloaded: 1_073_000_000, total: 2_146_000_000, speed_bps: 3_460_300, elapsed_secs: null } });
    const line = p.page.getByTestId('detail-line');
    await line.waitFor();
    expect(await line.textContent()).toBe('Downloading audio \u00b7 50% \u00b7 1023.3 MB \u00b7 3.3 MB/s');
    await p.emit({ item: { ...makeItem({ size_bytes: 1_073_000_000 }), updated_at: Date.UTC(2020, 0, 5, 10, 30) }, progress: null });
    const footer = p.page.getByTestId('item-footer');
    await footer.waitFor();
    // one line per figure and unit, however the rest of the line wraps
    const lines = (locator: Locator) =>
      locator.evaluate((element) => {
        const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
        const found: Record<string, number> = {};
        let whole = '';
        const nodes: Text[] = [];
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          nodes.push(n as Text);
          whole += (n as Text).data;
        }
        for (const match of whole.matchAll(/\d[\d.:]*\s(?:[KMGT]?B(?:\/s)?|[AP]M)/g)) {
          // map the match back onto the text nodes it spans
          const range = document.createRange();
          let offset = 0;
          for (const node of nodes) {
            const end = offset + node.data.length;
            if (match.index! >= offset && match.index! < end) range.setStart(node, match.index! - offset);
            if (match.index! + match[0].length > offset && match.index! + match[0].length <= end) range.setEnd(node, match.index! + match[0].length - offset);
            offset = end;
          }
          found[match[0]] = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        }
        return { found, height: element.getBoundingClientRect().height };
      });
    // whatever the width, the line wraps only between the parts
    let wrapped = 0;
    for (let width = 360; width <= 560; width += 4) {
      await p.page.setViewportSize({ width, height: 480 });
      const active = await lines(line);
      expect(active.found, `${width} px`).toEqual({ '1023.3 MB': 1, '3.3 MB/s': 1 });
      if (active.height > 20) wrapped++;
      expect(Object.values((await lines(footer)).found).every((n) => n === 1), `${width} px`).toBe(true);
    }
    expect(wrapped).toBeGreaterThan(0);
    await p.page.setViewportSize({ width: 400, height: 480 });
    await line.scrollIntoViewIfNeeded();
    await screenshot(p.page, 'units-400');
  });
});

describe('names the tables do not know', () => {
  it('shows an unknown phase or status as itself', async () => {
    const p = await openPage();
    for (const phase of ['toString', 'constructor', '__proto__', 'hasOwnProperty']) {
      const item = makeItem({ status: 'running', title: `phase ${phase}` });
      await p.emit({ item, progress: { phase, downloaded: 0, total: null, speed_bps: 0, elapsed_secs: null } });
      const row = p.page.locator(`[data-testid="active-row"][data-id="${item.id}"]`);
      expect(await row.getByTestId('detail-line').textContent(), phase).toBe(phase);
      expect(await row.getByRole('progressbar').getAttribute('aria-label')).toBe(phase);
    }
    for (const status of ['toString', 'valueOf']) {
      const item = makeItem({ status, title: `status ${status}` });
      await p.emit({ item, progress: null });
      const row = p.page.locator(`[data-testid="history-row"][data-id="${item.id}"]`);
      expect(await row.getByTestId('status-chip').textContent(), status).toBe(status);
    }
    expect(p.console.filter((l) => l.startsWith('pageerror'))).toEqual([]);
  });
});

describe('detected platform', () => {
  it('matches each listed domain against the link host, in table order', async () => {
    const p = await openPage();
    const cases: [string, string][] = [
      ['https://www.netflix.com/watch/1', 'Web Video'],
      ['https://www.dropbox.com/s/a/clip.mp4', 'Web Video'],
      ['https://www.xbox.com/play', 'Web Video'],
      ['https://www.roblox.com/games/1', 'Web Video'],
      ['https://x.com/a/status/1', 'Twitter / X'],
      ['https://mobile.x.com/a/status/1', 'Twitter / X'],
      ['  HTTPS://Twitter.com/a  ', 'Twitter / X'],
      ['https://youtu.be/abc', 'YouTube'],
      ['www.youtube.com/watch?v=1', 'YouTube'],
      ['https://m.youtube.com/watch?v=1', 'YouTube'],
      ['https://notyoutube.com/watch', 'Web Video'],
      ['https://example.org/?next=https://youtube.com/watch', 'Web Video'],
      ['https://youtube.com@example.org/', 'Web Video'],
      ['https://vm.tiktok.com/x', 'TikTok'],
      ['https://fb.watch/abc', 'Facebook'],
      ['https://www.twitch.tv:443/someone', 'Twitch'],
      ['not a link', 'Web Video'],
    ];
    const got: [string, string][] = [];
    for (const [link] of cases) {
      await p.page.locator('#url').fill(link);
      got.push([link, (await p.page.getByTestId('detected-platform').textContent())!]);
    }
    expect(got).toEqual(cases);
  });
});

describe('logos', () => {
  it('draws the TikTok glyph so it shows on its black chip and badge', async () => {
    const p = await openPage({ answers: { list_items: { value: [makeItem({ platform: 'tiktok' })] } } });
    await p.page.locator('#url').fill('https://www.tiktok.com/@a/video/1');
    for (const chip of [p.page.getByTestId('item-platform'), p.page.getByTestId('detected-platform')]) {
      expect(await chip.evaluate((e) => getComputedStyle(e).backgroundColor)).toBe('rgb(0, 0, 0)');
      const logo = chip.locator('svg');
      const box = (await logo.boundingBox())!;
      const shot = () => p.page.screenshot({ clip: box });
      const drawn = await shot();
      await logo.evaluate((e) => ((e as SVGElement).style.visibility = 'hidden'));
      const bare = await shot();
      await logo.evaluate((e) => ((e as SVGElement).style.visibility = ''));
      expect(drawn.equals(bare)).toBe(false);
    }
  });
});

describe('settings dialog', () => {
  it('shows a toast above the dialog and its backdrop', async () => {
    const p = await openPage({ answers: { set_settings: { error: 'Choose a full folder path.' } } });
    await p.page.getByRole('button', { name: 'Application Settings' }).click();
    await p.page.locator('dialog[open]').waitFor();
    await p.page.getByRole('button', { name: 'Save Settings' }).click();
    const toast = p.page.getByText('Choose a full folder path.');
    await toast.waitFor();
    await p.page.waitForTimeout(400); // the toast's entry animation
    const onTop = await toast.evaluate((e) => {
      const r = e.getBoundingClientRect();
      return e.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
    });
    expect(onTop).toBe(true);
    expect(await p.page.locator('dialog[open]').count()).toBe(1);
    await screenshot(p.page, 'toast-over-dialog');
  });

  it.each([
    { how: 'Escape', close: (page: Page) => page.keyboard.press('Escape') },
    { how: 'the close button', close: (page: Page) => page.getByRole('button', { name: 'Close settings' }).press('Enter') },
    { how: 'a save', close: (page: Page) => page.getByRole('button', { name: 'Save Settings' }).press('Enter') },
  ])('gives the focus back to the gear after $how, with a plain focus ring', async ({ how, close }) => {
    const p = await openPage();
    const gear = p.page.getByRole('button', { name: 'Application Settings' });
    await gear.focus();
    await p.page.keyboard.press('Enter');
    await p.page.locator('dialog[open]').waitFor();
    await close(p.page);
    await expect.poll(() => p.page.locator('dialog').count()).toBe(0);
    await expect.poll(() => p.page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Application Settings');
    // a ring of its own colour around the button, apart from its black border and shadow
    await expect.poll(() => gear.evaluate((e) => getComputedStyle(e).boxShadow)).toContain('rgb(37, 99, 235) 0px 0px 0px 5px');
    await screenshot(p.page, `focus-back-${how.split(' ').at(-1)!.toLowerCase()}`);
  });
});

// The desktop window's web view leaves out of its accessibility tree the text
// of a span that is laid out as a flex or grid item (a div, a p or direct text
// there are read). Chromium's tree shows it, so the rule is checked on the
// boxes themselves: in every state of the page, no such span holds text.
describe('texts a screen reader reads in the desktop window', () => {
  const unreadSpans = (page: Page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('span')]
        .filter((span) => {
          const parent = span.parentElement;
          return parent !== null && /flex|grid/.test(getComputedStyle(parent).display) && (span.textContent ?? '').trim() !== '';
        })
        .map((span) => (span.textContent ?? '').trim()),
    );

  it('puts no text in a span laid out as a flex or grid item', async () => {
    const info = { title: 'A clip', author: 'Some Channel', thumbnail: null, platform: 'vimeo', is_live: false };
    const items = [
      makeItem({ id: '1', status: 'done', author: 'Ada Lovelace', size_bytes: 5242880, file_path: '/home/user/a.mp4' }),
      makeItem({ id: '2', status: 'failed', author: 'Grace Hopper', kind: 'audio', quality: 'mp3', error: 'The server refused.' }),
    ];
    const p = await openPage({
      answers: { list_items: { value: items }, video_info: [{ value: info }, { error: 'This link is not supported.' }] },
    });
    await p.emit({
      item: makeItem({ id: '3', status: 'running', author: 'Alan Turing' }),
      progress: { phase: 'downloading', downloaded: 53248, total: 5324800, speed_bps: 8192, elapsed_secs: null },
    });
    await p.page.getByTestId('detail-line').waitFor();
    await p.page.locator('#url').fill('https://example.org/watch');
    await p.page.getByRole('button', { name: 'FETCH INFO' }).click();
    await p.page.getByTestId('preview').waitFor();
    const withPreview = await unreadSpans(p.page);
    await p.page.getByRole('button', { name: 'FETCH INFO' }).click();
    await p.page.getByRole('alert').waitFor();
    expect({ withPreview, withError: await unreadSpans(p.page) }).toEqual({ withPreview: [], withError: [] });
  });
});
