// A user's paths through the page: probe, start, progress, history, settings, layout.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { accessibleNodes, makeItem, openPage, screenshot, SETTINGS, toastTexts, useBrowser } from './harness';

useBrowser();

const INFO = { title: 'A <b>bold</b> clip', author: 'Channel & Co', thumbnail: null, platform: 'youtube', is_live: false };
const LIVE_INFO = { title: 'Live now', author: null, thumbnail: null, platform: 'twitch', is_live: true };

async function probe(page: Page, text: string) {
  await page.locator('#url').fill(text);
  await page.getByRole('button', { name: 'FETCH INFO' }).click();
}

describe('link card', () => {
  it('probes the trimmed link, shows the preview as text, and keeps the field as typed', async () => {
    const p = await openPage({ answers: { video_info: { defer: true } } });
    await p.page.locator('#url').fill('  https://www.youtube.com/watch?v=abc  ');
    await expect.poll(() => p.page.getByTestId('detected-platform').textContent()).toBe('YouTube');
    await p.page.keyboard.press('Enter');
    const [call] = await p.waitForCall('video_info');
    expect(call.args).toEqual({ url: 'https://www.youtube.com/watch?v=abc' });
    // while probing
    await p.page.getByText('Looking at the link\u2026').waitFor();
    expect(await p.page.locator('#url').isDisabled()).toBe(true);
    expect(await p.page.getByTitle('Paste from clipboard').isDisabled()).toBe(true);
    expect(await p.page.getByRole('button', { name: 'Clear input' }).count()).toBe(0);
    expect(await p.page.getByRole('button', { name: 'PROBING...' }).isDisabled()).toBe(true);
    await screenshot(p.page, 'probing');

    await p.settle('video_info', { value: INFO });
    await p.page.getByTestId('preview').waitFor();
    expect(await p.page.locator('#url').inputValue()).toBe('  https://www.youtube.com/watch?v=abc  ');
    expect(await p.page.getByRole('heading', { name: 'A <b>bold</b> clip' }).count()).toBe(1);
    expect(await p.page.getByTestId('preview').locator('b').count()).toBe(0);
    expect(await p.page.getByTestId('preview-author').textContent()).toBe('Channel & Co');
    expect(await p.page.getByTestId('preview-platform').textContent()).toBe('YouTube');
    expect(await p.page.getByText('Media Detected').count()).toBe(1);
    const link = p.page.getByRole('link', { name: 'Original Link' });
    expect(await link.getAttribute('href')).toBe('https://www.youtube.com/watch?v=abc');
    // an outward link goes to the shell's opener; the page stays where it is
    const address = p.page.url();
    await link.click();
    const [open] = await p.waitForCall('plugin:opener|open_url');
    expect(open.args).toEqual({ url: 'https://www.youtube.com/watch?v=abc' });
    expect(p.page.url()).toBe(address);
    expect(p.page.context().pages()).toHaveLength(1);
    await screenshot(p.page, 'preview');
  });

  it('shows a failed probe in the error box, without a toast, and Dismiss keeps the field', async () => {
    const p = await openPage({ answers: { video_info: { error: 'Only http and https links can be opened.' } } });
    await probe(p.page, 'ftp://example.org/x');
    const alert = p.page.getByRole('alert');
    await alert.waitFor();
    expect(await alert.textContent()).toContain('Only http and https links can be opened.');
    expect(await toastTexts(p.page)).toEqual([]);
    expect(await p.page.getByText('Ready for a link').count()).toBe(1);
    await screenshot(p.page, 'probe-error');
    await alert.getByRole('button', { name: 'Dismiss' }).click();
    expect(await p.page.getByRole('alert').count()).toBe(0);
    expect(await p.page.locator('#url').inputValue()).toBe('ftp://example.org/x');
  });

  it('refuses blank text; clear empties the field and the preview', async () => {
    const p = await openPage({ answers: { video_info: { value: INFO } } });
    await p.page.locator('#url').fill('   ');
    expect(await p.page.getByRole('button', { name: 'FETCH INFO' }).isDisabled()).toBe(true);
    await p.page.locator('#url').press('Enter');
    expect(await p.page.getByRole('button', { name: 'Clear input' }).count()).toBe(1);
    expect(await p.page.getByTestId('detected-platform').count()).toBe(0);
    await p.page.locator('#url').fill('https://fb.watch/xyz');
    expect(await p.page.getByTestId('detected-platform').textContent()).toBe('Facebook');
    await p.page.getByRole('button', { name: 'FETCH INFO' }).click();
    await p.page.getByTestId('preview').waitFor();
    await p.page.getByRole('button', { name: 'Clear input' }).click();
    expect(await p.page.locator('#url').inputValue()).toBe('');
    expect(await p.page.getByTestId('preview').count()).toBe(0);
    expect((await p.calls('video_info')).length).toBe(1);
  });

  // Paste reads through the shell only (the web view's own read can stop the
  // page), and the field gets exactly what is probed: one line, trimmed of
  // blanks and invisible characters; a link too long for the field is refused
  // whole, never cut into another link.
  const LONG = 'https://example.org/?q=' + 'a'.repeat(200_000);
  const FITS = 'https://example.org/?q=' + 'b'.repeat(8192 - 'https://example.org/?q='.length);
  const TOO_LONG = 'Nothing was pasted or probed: a link can have at most 8,192 characters.';
  it.each([
    { name: 'a link with blanks', shell: { value: '  https://www.tiktok.com/@a/video/1 \n' }, probed: 'https://www.tiktok.com/@a/video/1' },
    { name: 'two lines', shell: { value: 'https://youtu.be/ab\r\ncd\n' }, probed: 'https://youtu.be/abcd' },
    { name: 'invisible ends', shell: { value: '\u200b\ufeffhttps://youtu.be/x\u200b\u200e\u00ad' }, probed: 'https://youtu.be/x' },
    { name: 'a link of 8,192 characters', shell: { value: ` ${FITS}\n` }, probed: FITS },
    { name: 'a link of 8,193 characters', shell: { value: FITS + 'c' }, probed: null, told: TOO_LONG },
    { name: 'a whole document', shell: { value: LONG }, probed: null, told: TOO_LONG },
    { name: 'blanks only', shell: { value: ' \n\u200b ' }, probed: null },
    { name: 'no text', shell: { value: null }, probed: null },
    { name: 'a failed read', shell: { error: 'no clipboard' }, probed: null },
  ])('paste $name', async ({ shell, probed, told }) => {
    const p = await openPage({ answers: { video_info: { value: INFO } } });
    await p.script('plugin:clipboard|read_text', shell);
    await p.page.locator('#url').fill('typed');
    await p.page.getByTitle('Paste from clipboard').click();
    expect((await p.waitForCall('plugin:clipboard|read_text'))[0].hasArgs).toBe(false);
    if (probed) {
      const [call] = await p.waitForCall('video_info');
      expect(call.args).toEqual({ url: probed });
      expect(await p.page.locator('#url').inputValue()).toBe(probed);
    } else {
      await p.page.waitForTimeout(200);
      expect(await p.calls('video_info')).toEqual([]);
      expect(await p.page.locator('#url').inputValue()).toBe('typed');
    }
    await expect.poll(() => toastTexts(p.page)).toEqual(told ? [told] : []);
    expect(await p.calls('navigator.clipboard.readText')).toEqual([]);
  });

  it('tells the user when the clipboard does not answer, and Paste works again', async () => {
    const p = await openPage({
      answers: { video_info: { value: INFO }, 'plugin:clipboard|read_text': [{ defer: true }, { value: 'https://youtu.be/later' }] },
    });
    await p.page.locator('#url').fill('typed');
    await p.page.getByTitle('Paste from clipboard').click();
    await p.waitForCall('plugin:clipboard|read_text');
    await expect
      .poll(() => toastTexts(p.page), { timeout: 10_000 })
      .toEqual(['Nothing was pasted: the clipboard did not answer. Copy it again, then paste.']);
    expect(await p.calls('video_info')).toEqual([]);
    expect(await p.page.locator('#url').inputValue()).toBe('typed');
    // The late answer changes nothing; the next press reads afresh.
    await p.settle('plugin:clipboard|read_text', { value: 'https://youtu.be/too-late' });
    await p.page.getByTitle('Paste from clipboard').click();
    const [call] = await p.waitForCall('video_info');
    expect(call.args).toEqual({ url: 'https://youtu.be/later' });
    expect(await p.calls('navigator.clipboard.readText')).toEqual([]);
  });

  // Ctrl+V in a field reads the clipboard through the shell as well; the text
  // goes in at the caret by the Paste button's rule (one line, trimmed, whole
  // or not at all), and nothing is probed.
  it.each([
    { name: 'two lines', shell: { value: 'youtu.be/ab\ncd' }, field: 'https://youtu.be/abcd' },
    { name: 'what just fits', shell: { value: FITS.slice('https://'.length) }, field: FITS },
    { name: 'what just fits with a blank at each end', shell: { value: ` ${FITS.slice('https://'.length)}\n` }, field: FITS },
    { name: 'one character more', shell: { value: FITS.slice('https://'.length) + 'c' }, field: 'https://', told: TOO_LONG },
    { name: 'a whole document', shell: { value: LONG }, field: 'https://', told: TOO_LONG },
    { name: 'no answer', shell: { defer: true }, field: 'https://', told: 'Nothing was pasted: the clipboard did not answer. Copy it again, then paste.' },
  ])('Ctrl+V of $name into the link field', async ({ shell, field, told }) => {
    const p = await openPage({ answers: { video_info: { value: INFO } } });
    await p.script('plugin:clipboard|read_text', shell);
    const input = p.page.locator('#url');
    await input.fill('https://');
    await input.press('Control+V');
    expect((await p.waitForCall('plugin:clipboard|read_text'))[0].hasArgs).toBe(false);
    if (told) await expect.poll(() => toastTexts(p.page), { timeout: 10_000 }).toEqual([told]);
    await expect.poll(() => input.inputValue()).toBe(field);
    expect(await p.calls('video_info')).toEqual([]);
    expect(await p.calls('navigator.clipboard.readText')).toEqual([]);
    // What is shown is what is probed.
    if (!told) {
      await input.press('Enter');
      const [call] = await p.waitForCall('video_info');
      expect(call.args).toEqual({ url: field });
    }
  });

  // Only the link field trims a paste: another one-line field drops line
  // breaks and keeps the rest, blanks at either end included.
  it.each([
    { name: 'a folder ending in a blank', field: 'folder', typed: '', pasted: '/srv/My Folder ', value: '/srv/My Folder ' },
    { name: 'a blank and more after a folder', field: 'folder', typed: '/srv/', pasted: ' x', value: '/srv/ x' },
    { name: 'two lines into a folder', field: 'folder', typed: '', pasted: ' /srv/a\nb \r\n', value: ' /srv/ab ' },
    { name: 'a word after a word in the search', field: 'search', typed: 'Clip', pasted: ' one', value: 'Clip one' },
  ])('Ctrl+V of $name keeps its blanks', async ({ field, typed, pasted, value }) => {
    const items = [makeItem({ title: 'Clip one' }), makeItem({ title: 'Clipone' })];
    const p = await openPage({ answers: { list_items: { value: items }, set_settings: { value: null } } });
    await p.script('plugin:clipboard|read_text', { value: pasted });
    let input;
    if (field === 'folder') {
      await p.page.getByRole('button', { name: 'Application Settings' }).click();
      input = p.page.locator('#folder');
    } else {
      input = p.page.getByRole('searchbox', { name: 'Search the history' });
    }
    await input.fill(typed);
    await input.press('End');
    await input.press('Control+V');
    await expect.poll(() => input.inputValue()).toBe(value);
    if (field === 'folder') {
      await input.press('Enter');
      const [call] = await p.waitForCall('set_settings');
      expect((call.args as { settings: { output_dir: string } }).settings.output_dir).toBe(value);
    } else {
      await expect.poll(() => p.page.locator('[data-testid="history-row"]:not([hidden]) [data-testid="item-title"]').allTextContents()).toEqual([
        'Clip one',
      ]);
    }
  });

  // The web view pastes the selected text when the middle button comes up:
  // the page reads the selection then (through the shell and its time limit),
  // and the clipboard for every other paste.
  it('a middle click pastes the selection; the next Ctrl+V the clipboard', async () => {
    const p = await openPage({
      answers: {
        'plugin:clipboard|read_text': [{ value: 'https://youtu.be/selected' }, { value: 'https://youtu.be/copied' }, { defer: true }],
      },
    });
    const input = p.page.locator('#url');
    await input.focus();
    const middlePaste = () =>
      input.evaluate((field) => {
        field.dispatchEvent(new MouseEvent('mouseup', { button: 1, bubbles: true }));
        field.dispatchEvent(new ClipboardEvent('paste', { bubbles: true, cancelable: true }));
      });
    await middlePaste();
    expect((await p.waitForCall('plugin:clipboard|read_text'))[0].args).toEqual({ selection: 'primary' });
    await expect.poll(() => input.inputValue()).toBe('https://youtu.be/selected');
    await input.press('Control+A');
    await input.press('Control+V');
    const reads = await p.waitForCall('plugin:clipboard|read_text', 2);
    expect(reads[1].hasArgs).toBe(false);
    await expect.poll(() => input.inputValue()).toBe('https://youtu.be/copied');
    // A selection that never answers: the user is told, nothing changes.
    await middlePaste();
    await p.waitForCall('plugin:clipboard|read_text', 3);
    await expect
      .poll(() => toastTexts(p.page), { timeout: 10_000 })
      .toEqual(['Nothing was pasted: the selection did not answer. Select the text again, then paste.']);
    expect(await input.inputValue()).toBe('https://youtu.be/copied');
    expect(await p.calls('video_info')).toEqual([]);
    expect(await p.calls('navigator.clipboard.readText')).toEqual([]);
  });

  it('probes a typed link without the invisible characters at its ends', async () => {
    const p = await openPage({ answers: { video_info: { value: INFO } } });
    await p.page.locator('#url').fill('\u2060 https://youtu.be/typed\u200b\u200f');
    await p.page.locator('#url').press('Enter');
    const [call] = await p.waitForCall('video_info');
    expect(call.args).toEqual({ url: 'https://youtu.be/typed' });
    expect(await p.page.locator('#url').inputValue()).toBe('\u2060 https://youtu.be/typed\u200b\u200f');
  });

  // The field and Paste are disabled during a probe, which drops the focus;
  // it returns to where it was once the answer is in, but never takes it
  // from where the user has put it meanwhile.
  it.each([
    { from: 'the field', answer: { value: INFO }, movedAway: false, back: 'url' },
    { from: 'the field', answer: { error: 'No such video.' }, movedAway: false, back: 'url' },
    { from: 'Paste', answer: { value: INFO }, movedAway: false, back: 'Paste from clipboard' },
    { from: 'the field', answer: { value: INFO }, movedAway: true, back: 'Application Settings' },
  ])('focus after a probe from $from, answer $answer, moved away $movedAway', async ({ from, answer, movedAway, back }) => {
    const p = await openPage({ answers: { video_info: { defer: true }, 'plugin:clipboard|read_text': { value: 'https://youtu.be/pasted' } } });
    const focused = () => p.page.evaluate(() => {
      const e = document.activeElement;
      return e === null || e === document.body ? 'body' : e.id || e.getAttribute('title') || e.tagName;
    });
    if (from === 'Paste') {
      await p.page.getByTitle('Paste from clipboard').focus();
      await p.page.keyboard.press('Enter');
    } else {
      await p.page.locator('#url').fill('https://youtu.be/typed');
      await p.page.locator('#url').press('Enter');
    }
    await p.waitForCall('video_info');
    await p.page.getByText('Looking at the link\u2026').waitFor();
    expect(await p.page.locator('#url').isDisabled()).toBe(true);
    expect(await p.page.getByTitle('Paste from clipboard').isDisabled()).toBe(true);
    if (movedAway) await p.page.getByTitle('Application Settings').focus();
    await p.settle('video_info', answer);
    await expect.poll(() => p.page.locator('#url').isDisabled()).toBe(false);
    await expect.poll(focused).toBe(back);
  });

  it('probes once when Paste is pressed twice while the clipboard is still being read', async () => {
    const p = await openPage({ answers: { video_info: { defer: true }, 'plugin:clipboard|read_text': { defer: true } } });
    await p.page.getByTitle('Paste from clipboard').dblclick();
    await p.waitForCall('plugin:clipboard|read_text', 2);
    await p.settle('plugin:clipboard|read_text', { value: 'https://youtu.be/a' });
    await p.settle('plugin:clipboard|read_text', { value: 'https://youtu.be/a' });
    await p.waitForCall('video_info');
    await p.page.waitForTimeout(500);
    expect(await p.calls('video_info')).toHaveLength(1);
    await p.settle('video_info', { value: INFO });
    await p.page.getByTestId('preview').waitFor();
    expect(await p.page.getByRole('button', { name: 'FETCH INFO' }).isEnabled()).toBe(true);
  });
});

describe('outward links', () => {
  it.each([
    { href: 'mailto:someone@example.org', opened: true },
    { href: 'ftp://example.org/clip.mp4', opened: false },
    { href: 'file:///etc/hostname', opened: false },
  ])('$href', async ({ href, opened }) => {
    const p = await openPage({ answers: { video_info: { value: INFO } } });
    await probe(p.page, href);
    const address = p.page.url();
    await p.page.getByRole('link', { name: 'Original Link' }).click();
    if (opened) expect((await p.waitForCall('plugin:opener|open_url'))[0].args).toEqual({ url: href });
    else {
      await p.page.waitForTimeout(300);
      expect(await p.calls('plugin:opener|open_url')).toEqual([]);
    }
    expect(p.page.url()).toBe(address);
    expect(p.page.context().pages()).toHaveLength(1);
    expect(await p.page.getByTestId('preview').count()).toBe(1);
  });
});

describe('starting', () => {
  it('starts a video at each quality and an audio in each format, keeping the choices', async () => {
    const p = await openPage({ answers: { video_info: { value: { ...INFO, thumbnail: '' } } } });
    await probe(p.page, 'https://youtu.be/abc');
    const options = p.page.getByTestId('options');
    await options.waitFor();
    const start = options.getByRole('button', { name: 'START DOWNLOAD NOW' });
    for (const [label, quality] of [['Max Quality (Best)', 'max'], ['1080p', '1080'], ['720p', '720'], ['480p', '480'], ['360p', '360']]) {
      await options.getByRole('button', { name: label }).click();
      expect(await options.getByRole('button', { name: label }).getAttribute('aria-pressed')).toBe('true');
      await start.click();
      const calls = await p.waitForCall('start', 1);
      expect(calls.at(-1)!.args).toEqual({
        item: { url: 'https://youtu.be/abc', kind: 'video', quality, title: INFO.title, author: INFO.author, thumbnail: '', platform: 'youtube' },
      });
      await p.page.evaluate(() => ((window as any).__fake.calls = []));
    }
    await options.getByRole('button', { name: 'Audio Only' }).click();
    expect(await options.getByRole('group', { name: 'Audio format' }).count()).toBe(1);
    for (const [label, format] of [['MP3', 'mp3'], ['M4A', 'm4a'], ['OPUS', 'opus']]) {
      await options.getByRole('button', { name: label, exact: true }).click();
      await start.click();
      const calls = await p.waitForCall('start', 1);
      expect(calls.at(-1)!.args!.item).toMatchObject({ kind: 'audio', quality: format });
      await p.page.evaluate(() => ((window as any).__fake.calls = []));
    }
    // switching back keeps both choices
    await options.getByRole('button', { name: 'Video + Audio' }).click();
    expect(await options.getByRole('button', { name: '360p' }).getAttribute('aria-pressed')).toBe('true');
    await options.getByRole('button', { name: 'Audio Only' }).click();
    expect(await options.getByRole('button', { name: 'OPUS' }).getAttribute('aria-pressed')).toBe('true');
    // the preview stays; a new probe starts again from video, max and mp3
    expect(await p.page.getByTestId('preview').count()).toBe(1);
    await probe(p.page, 'https://youtu.be/abc');
    await p.page.getByTestId('options').getByRole('button', { name: 'Max Quality (Best)' }).waitFor();
    expect(await p.page.getByRole('button', { name: 'Max Quality (Best)' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('starts a recording with kind and quality "live", sending empty texts for absent fields', async () => {
    const p = await openPage({ answers: { video_info: { value: LIVE_INFO }, start: { error: 'The app is closing.' } } });
    await probe(p.page, 'https://www.twitch.tv/someone');
    await p.page.getByText('Records the livestream until you press Stop or it ends', { exact: false }).waitFor();
    expect(await p.page.getByRole('group', { name: 'What to save' }).count()).toBe(0);
    expect(await p.page.getByTestId('preview').getByText('Live', { exact: true }).count()).toBe(1);
    expect(await p.page.getByTestId('preview-author').count()).toBe(0);
    await screenshot(p.page, 'live-preview');
    await p.page.getByRole('button', { name: 'START RECORDING' }).click();
    const [call] = await p.waitForCall('start');
    expect(call.args).toEqual({
      item: { url: 'https://www.twitch.tv/someone', kind: 'live', quality: 'live', title: 'Live now', author: '', thumbnail: '', platform: 'twitch' },
    });
    await p.page.getByText('The app is closing.').waitFor();
    expect(await p.page.getByTestId('preview').count()).toBe(1);
    // the item shows only once its event arrives
    expect(await p.page.getByTestId('active-row').count()).toBe(0);
  });

  it('loads http thumbnails over https and falls back to the kind icon', async () => {
    const p = await openPage({ answers: { video_info: { value: { ...INFO, thumbnail: 'http://127.0.0.1:9/t.jpg' } } } });
    const requests: string[] = [];
    p.page.on('request', (r) => requests.push(r.url()));
    await probe(p.page, 'https://youtu.be/abc');
    await p.page.getByTestId('preview').getByTestId('thumbnail').locator('[data-icon]').waitFor();
    expect(requests).toContain('https://127.0.0.1:9/t.jpg');
    expect(requests).not.toContain('http://127.0.0.1:9/t.jpg');
    // a failed address is not tried again when the page draws anew; an empty one shows the icon at once
    await p.emit({ item: makeItem({ thumbnail: '', title: 'Redraw' }), progress: null });
    await p.page.getByText('Redraw').waitFor();
    await p.page.waitForTimeout(300);
    expect(requests.filter((r) => r.endsWith('/t.jpg'))).toEqual(['https://127.0.0.1:9/t.jpg']);
    expect(await p.page.getByTestId('preview').getByTestId('thumbnail').locator('img').count()).toBe(0);
    expect(await p.page.getByTestId('history-row').getByTestId('thumbnail').locator('[data-icon]').count()).toBe(1);
  });
});

describe('active list', () => {
  const base = { created_at: 5000 };
  const cases: { name: string; item: Record<string, unknown>; progress: Record<string, unknown> | null; line: string; now?: string; width: string; pulse: boolean; rose?: boolean }[] = [
    { name: 'queued, even with progress', item: { status: 'queued' }, progress: { phase: 'downloading', downloaded: 10, total: 100, speed_bps: 5, elapsed_secs: null }, line: 'Queued', width: '0%', pulse: false },
    { name: 'running without progress', item: { status: 'running' }, progress: null, line: 'Starting', width: '100%', pulse: true },
    { name: 'preparing', item: { status: 'running' }, progress: { phase: 'preparing', downloaded: 0, total: null, speed_bps: 0, elapsed_secs: null }, line: 'Preparing', width: '100%', pulse: true },
    { name: 'a download with a total', item: { status: 'running' }, progress: { phase: 'downloading', downloaded: 44040192, total: 104857600, speed_bps: 1572864, elapsed_secs: null }, line: 'Downloading \u00b7 42% \u00b7 42 MB \u00b7 1.5 MB/s', now: '42', width: '42%', pulse: false },
    { name: 'a download without a total', item: { status: 'running' }, progress: { phase: 'downloading', downloaded: 5242880, total: null, speed_bps: 0, elapsed_secs: null }, line: 'Downloading \u00b7 5 MB', width: '100%', pulse: true },
    { name: 'a total of 0', item: { status: 'running' }, progress: { phase: 'audio', downloaded: 1126, total: 0, speed_bps: 0, elapsed_secs: null }, line: 'Downloading audio \u00b7 1.1 KB', width: '100%', pulse: true },
    { name: 'more than the total', item: { status: 'running' }, progress: { phase: 'processing', downloaded: 300, total: 200, speed_bps: 0, elapsed_secs: null }, line: 'Processing \u00b7 100% \u00b7 300 B', now: '100', width: '100%', pulse: false },
    { name: 'a recording', item: { status: 'running', kind: 'live', quality: 'live' }, progress: { phase: 'recording', downloaded: 12897484, total: 999, speed_bps: 1572864, elapsed_secs: 65 }, line: 'Recording \u00b7 01:05 \u00b7 12.3 MB \u00b7 1.5 MB/s', width: '100%', pulse: true, rose: true },
    { name: 'a recording just connecting', item: { status: 'running', kind: 'live', quality: 'live' }, progress: { phase: 'connecting', downloaded: 0, total: null, speed_bps: 0, elapsed_secs: 0 }, line: 'Connecting \u00b7 00:00', width: '100%', pulse: true, rose: true },
    { name: 'reconnecting', item: { status: 'running', kind: 'live', quality: 'live' }, progress: { phase: 'reconnecting', downloaded: 0, total: null, speed_bps: 0, elapsed_secs: 3661 }, line: 'Reconnecting \u00b7 01:01:01', width: '100%', pulse: true, rose: true },
  ];

  it('draws each kind of progress row', async () => {
    const p = await openPage();
    for (const c of cases) {
      const item = makeItem({ ...base, ...c.item });
      await p.emit({ item, progress: c.progress });
      const row = p.page.locator(`[data-testid="active-row"][data-id="${item.id}"]`);
      await row.waitFor();
      const bar = row.getByRole('progressbar');
      const fill = row.getByTestId('progress-fill');
      const got = {
        line: await row.getByTestId('detail-line').textContent(),
        now: await bar.getAttribute('aria-valuenow'),
        label: await bar.getAttribute('aria-label'),
        width: await fill.evaluate((e) => (e as HTMLElement).style.width),
        pulse: await fill.evaluate((e) => e.classList.contains('animate-pulse')),
        // named by its word and the item it stops, as the history's buttons are
        button: (await accessibleNodes(p.page, `[data-testid="active-row"][data-id="${item.id}"] button`)).map((b) => `${b.name} (${b.description})`),
        border: await row.evaluate((e) => getComputedStyle(e).borderTopColor),
      };
      expect(got, c.name).toEqual({
        line: c.line,
        now: c.now ?? null,
        label: c.line.split(' \u00b7 ')[0],
        width: c.width,
        pulse: c.pulse,
        button: [c.rose ? `Stop, ${item.title} (Stop recording)` : `Cancel, ${item.title} (Cancel download)`],
        border: c.rose ? 'rgb(225, 29, 72)' : 'rgb(0, 0, 0)',
      });
    }
    expect(await p.page.getByTestId('active-list').getByRole('heading').first().textContent()).toBe(`Active (${cases.length})`);
    expect(await p.page.getByTestId('counter-active').getByTestId('count').textContent()).toBe(String(cases.length));
    await screenshot(p.page, 'active-rows');
  });

  it('stops without asking, and moves a finished item into the history', async () => {
    const item = makeItem({ status: 'running', kind: 'live', quality: 'live', title: 'Recording now' });
    const p = await openPage({ answers: { list_items: { value: [item] } } });
    await p.page.getByRole('button', { name: 'Stop, Recording now' }).click();
    expect((await p.waitForCall('stop'))[0].args).toEqual({ id: item.id });
    expect(await p.page.getByTestId('active-row').count()).toBe(1);
    await p.emit({ item: { ...item, status: 'done' }, progress: null });
    await p.page.getByTestId('history-row').waitFor();
    expect(await p.page.getByTestId('active-row').count()).toBe(0);
    expect(await p.page.getByText('Nothing is running.').count()).toBe(1);
  });
});

describe('history list', () => {
  it('shows each result with the buttons that fit it', async () => {
    const now = Date.now();
    const done = makeItem({ title: 'Done one', status: 'done', error: 'also saved: part2.mp4', size_bytes: 12897484, created_at: 5, updated_at: now - 2 * 3600_000 });
    const failed = makeItem({ title: '', source_url: 'https://x.com/a/status/9', platform: 'twitter', status: 'failed', error: 'HTTP 403 Forbidden; yt-dlp failed', file_path: null, size_bytes: null, kind: 'audio', quality: 'm4a', created_at: 4, updated_at: now - 10_000 });
    const canceled = makeItem({ title: 'Stopped one', status: 'canceled', error: null, file_path: '', size_bytes: 0, platform: 'vimeo', author: '', created_at: 3, updated_at: now - 7 * 60_000 });
    const p = await openPage({ answers: { list_items: { value: [canceled, done, failed] } } });
    await p.page.getByText('Done one').waitFor();
    const rows = p.page.getByTestId('history-row');
    expect(await rows.getByTestId('item-title').allTextContents()).toEqual(['Done one', 'https://x.com/a/status/9', 'Stopped one']);

    // Each button as assistive tools get it: the visible word first in its
    // name (voice control presses it by that word), then the item it acts on;
    // the tooltip is its description. A button without a word is named by
    // its tooltip and the item.
    const describeRow = async (i: number) => {
      const row = rows.nth(i);
      const id = await row.getAttribute('data-id');
      return {
        chip: await row.getByTestId('status-chip').textContent(),
        quality: await row.getByTestId('item-quality').textContent(),
        platform: await row.getByTestId('item-platform').textContent(),
        buttons: (await accessibleNodes(p.page, `[data-testid="history-row"][data-id="${id}"] button`)).map(
          (b) => `${b.role} "${b.name}"${b.description ? ` (${b.description})` : ''}`,
        ),
        error: (await row.getByTestId('item-error').count()) ? await row.getByTestId('item-error').evaluate((e) => [e.textContent, getComputedStyle(e).color]) : null,
        path: await row.getByTestId('item-path').count(),
        footer: await row.getByTestId('item-footer').textContent(),
      };
    };
    // A whole row is named as a far row reads: its parts apart, not run
    // together, the error after the status.
    expect((await accessibleNodes(p.page, '[data-testid="history-row"]')).map((row) => `${row.role} "${row.name}"`)).toEqual([
      'listitem "Done one \u00b7 DONE \u00b7 also saved: part2.mp4 \u00b7 12.3 MB \u00b7 2h ago"',
      'listitem "https://x.com/a/status/9 \u00b7 FAILED \u00b7 HTTP 403 Forbidden; yt-dlp failed \u00b7 Just now"',
      'listitem "Stopped one \u00b7 CANCELLED \u00b7 7m ago"',
    ]);
    expect(await describeRow(0)).toEqual({
      chip: 'DONE', quality: '1080p', platform: 'YouTube', path: 1,
      buttons: ['button "Play, Done one" (Open the file)', 'button "Folder, Done one" (Show in folder)', 'button "Again, Done one" (Download again)', 'button "Remove from history, Done one" (Remove from history)'],
      error: ['also saved: part2.mp4', 'rgb(180, 83, 9)'],
      footer: '12.3 MB \u00b7 2h ago',
    });
    expect(await describeRow(1)).toEqual({
      chip: 'FAILED', quality: 'M4A', platform: 'Twitter / X', path: 0,
      buttons: ['button "Retry, https://x.com/a/status/9" (Try again)', 'button "Remove from history, https://x.com/a/status/9" (Remove from history)'],
      error: ['HTTP 403 Forbidden; yt-dlp failed', 'rgb(185, 28, 28)'],
      footer: 'Just now',
    });
    expect(await describeRow(2)).toEqual({
      chip: 'CANCELLED', quality: '1080p', platform: 'Vimeo', path: 0,
      buttons: ['button "Retry, Stopped one" (Try again)', 'button "Remove from history, Stopped one" (Remove from history)'],
      error: null,
      footer: '7m ago',
    });
    expect(await rows.nth(0).getByText('Again').count()).toBe(1);
    expect(await rows.nth(1).getByText('Retry').count()).toBe(1);
    expect(await rows.nth(1).getByTestId('item-title').getAttribute('title')).toBe('https://x.com/a/status/9');
    await screenshot(p.page, 'history');

    await rows.nth(0).getByRole('button', { name: 'Play' }).click();
    await rows.nth(1).getByRole('button', { name: 'Retry' }).click();
    expect((await p.waitForCall('open_file'))[0].args).toEqual({ id: done.id });
    expect((await p.waitForCall('retry'))[0].args).toEqual({ id: failed.id });
    // a retried item returns through its events only
    expect(await p.page.getByTestId('active-row').count()).toBe(0);
  });

  it('tells a reader when a queued or running item ends, naming it, and nothing of items already ended', async () => {
    const old = makeItem({ title: 'Old one' });
    const recording = makeItem({ status: 'running', kind: 'live', quality: 'live', title: 'Recording now' });
    const fetching = makeItem({ status: 'running', title: '', source_url: 'https://vimeo.com/7' });
    const queued = makeItem({ status: 'queued', title: 'Waiting one' });
    const p = await openPage({ answers: { list_items: { value: [old, recording, fetching, queued] } } });
    await p.page.getByText('Old one').waitFor();
    const notice = p.page.getByTestId('ended-notice');
    expect(await notice.getAttribute('aria-live')).toBe('polite');
    expect(await notice.textContent()).toBe('');
    // The web engine tells a reader only of objects added to the box, never
    // of a changed text: every notice must come as a new block of its own (an
    // inline element is only more text of the box to the engine).
    await notice.evaluate((box) => {
      const told: string[] = [];
      Object.assign(window, { told });
      new MutationObserver((records) => {
        for (const record of records) {
          for (const node of record.addedNodes) {
            if (node instanceof Element && getComputedStyle(node).display === 'block') told.push(node.textContent ?? '');
          }
        }
      }).observe(box, { childList: true });
    });
    const told = () => p.page.evaluate(() => (window as unknown as { told: string[] }).told);
    const heard: string[] = [];
    for (const [ended, text] of [
      [{ ...recording, status: 'done' }, 'Finished: Recording now'],
      [{ ...fetching, status: 'failed' }, 'Failed: https://vimeo.com/7'],
      [{ ...queued, status: 'canceled' }, 'Cancelled: Waiting one'],
      // The same words again are news again.
      [{ ...recording, status: 'running' }, null],
      [{ ...recording, status: 'done' }, 'Finished: Recording now'],
    ] as const) {
      await p.emit({ item: ended, progress: null });
      if (text === null) await expect.poll(() => p.page.getByTestId('active-row').count()).toBe(1);
      else heard.push(text);
      await expect.poll(told).toEqual(heard);
    }
    // The box keeps the latest few notices.
    expect(await notice.locator('> *').allTextContents()).toEqual(heard.slice(-5));
    // An ended item's later event is not news.
    await p.emit({ item: { ...old, updated_at: Date.now() }, progress: null });
    await p.emit({ item: { ...recording, status: 'done', updated_at: Date.now() }, progress: null });
    await expect.poll(() => p.page.getByTestId('history-row').count()).toBe(4);
    expect(await told()).toEqual(heard);
  });

  // A retry that fails at once sends "running" and "failed" before the page
  // draws: the ending is told all the same, however close the two come.
  it.each([
    { name: 'in the same task', gapMs: null },
    { name: '0 ms apart', gapMs: 0 },
    { name: '50 ms apart', gapMs: 50 },
  ])('tells of an item that runs and fails $name', async ({ gapMs }) => {
    const first = makeItem({ status: 'failed', title: 'Fails again' });
    const second = makeItem({ status: 'failed', title: 'Fails too' });
    const p = await openPage({ answers: { list_items: { value: [first, second] } } });
    await p.page.getByText('Fails again').waitFor();
    const notice = p.page.getByTestId('ended-notice');
    await p.page.evaluate(
      async ({ items, gapMs }) => {
        const fake = (window as unknown as { __fake: { emit(event: string, payload: unknown): void } }).__fake;
        for (const item of items) {
          const send = (status: string) => fake.emit('download-progress', { item: { ...item, status, updated_at: Date.now() }, progress: null });
          send('running');
          if (gapMs !== null) await new Promise((done) => setTimeout(done, gapMs));
          send('failed');
        }
      },
      { items: [first, second], gapMs },
    );
    await expect.poll(() => notice.locator('> p').allTextContents()).toEqual(['Failed: Fails again', 'Failed: Fails too']);
  });

  it('searches title, author, platform and link, ignoring case and blanks', async () => {
    const items = [
      makeItem({ title: 'Cooking Pasta', author: 'Chef', platform: 'youtube', source_url: 'https://youtu.be/1' }),
      makeItem({ title: 'Morning run', author: 'Runner', platform: 'tiktok', source_url: 'https://tiktok.com/@r/1' }),
      makeItem({ title: 'Cat video', author: 'PASTA fan', platform: 'instagram', source_url: 'https://instagram.com/p/1' }),
      makeItem({ title: 'Shown title', author: '', platform: 'twitch', source_url: 'https://twitch.tv/hidden-name' }),
      makeItem({ title: 'Other', author: '', platform: 'bilibili', source_url: 'https://b23.tv/x' }),
    ];
    const p = await openPage({ answers: { list_items: { value: items } } });
    const search = p.page.getByRole('searchbox', { name: 'Search the history' });
    await search.waitFor();
    const titles = () => p.page.getByTestId('history-row').getByTestId('item-title').allTextContents();
    await search.fill('  PaStA ');
    expect(await titles()).toEqual(['Cooking Pasta', 'Cat video']);
    expect(await p.page.getByTestId('history-list').getByRole('heading').first().textContent()).toBe('History (5)');
    await search.fill('hidden-NAME');
    expect(await titles()).toEqual(['Shown title']);
    await search.fill('TIKTOK');
    expect(await titles()).toEqual(['Morning run']);
    await search.fill('nothing like this');
    expect(await titles()).toEqual([]);
    expect(await p.page.getByText('Nothing found.').count()).toBe(1);
  });

  it('asks before clearing, keeps active items, and shows the empty state', async () => {
    const running = makeItem({ status: 'running', title: 'Still running' });
    const p = await openPage({
      answers: {
        list_items: { value: [makeItem({ title: 'Old one' }), running] },
        'plugin:dialog|message': [{ value: 'No' }, { error: 'no display' }, { value: 'Yes' }],
      },
    });
    const clear = p.page.getByRole('button', { name: 'Clear History' });
    await clear.click();
    const [ask] = await p.waitForCall('plugin:dialog|message');
    expect(ask.args).toEqual({ message: 'Remove everything from the history? The files stay on your disk.', title: 'Clear history', kind: 'warning', buttons: 'YesNo' });
    await clear.click();
    await p.waitForCall('plugin:dialog|message', 2);
    await p.page.waitForTimeout(200);
    expect(await p.calls('clear_history')).toEqual([]);
    expect(await toastTexts(p.page)).toEqual([]);
    await clear.click();
    await p.page.getByText('Finished downloads and recordings appear here.').waitFor();
    expect(await p.page.getByText('Still running').count()).toBe(1);
    expect(await p.page.getByRole('searchbox').count()).toBe(0);
    expect(await p.page.getByRole('button', { name: 'Clear History' }).count()).toBe(0);
    expect(await p.page.getByTestId('counter-history').getByTestId('count').textContent()).toBe('0');
  });
});

describe('settings dialog', () => {
  it('opens once the settings have loaded, even when the gear was pressed earlier', async () => {
    const p = await openPage({ answers: { get_settings: { defer: true } } }, { waitForLoad: false });
    await p.page.getByRole('button', { name: 'Application Settings' }).click();
    await p.waitForCall('get_settings');
    expect(await p.page.locator('dialog').count()).toBe(0);
    await p.settle('get_settings', { value: { output_dir: '/srv/media', max_concurrent: 7 } });
    await p.page.locator('dialog[open]').waitFor();
    expect(await p.page.locator('#folder').inputValue()).toBe('/srv/media');
    expect(await p.page.locator('#concurrent').inputValue()).toBe('7');
    expect(await p.page.locator('#concurrent option').allTextContents()).toEqual(['1', '2', '3', '4', '5', '6', '7', '8', '9', '10']);
  });

  it('chooses a folder, saves the whole record, and shows the stored values next time', async () => {
    const stored = { output_dir: '/picked/folder', max_concurrent: 10 };
    const p = await openPage({ answers: { choose_folder: [{ value: '/picked/folder' }, { value: null }, { error: 'The folder dialog could not be opened.' }], set_settings: { value: stored } } });
    await p.page.getByRole('button', { name: 'Application Settings' }).click();
    const dialog = p.page.getByRole('dialog', { name: 'Settings' });
    await dialog.waitFor();
    await screenshot(p.page, 'settings');
    await dialog.getByRole('button', { name: 'Browse...' }).click();
    await expect.poll(() => p.page.locator('#folder').inputValue()).toBe('/picked/folder');
    await dialog.getByRole('button', { name: 'Browse...' }).click(); // cancelled: unchanged
    await p.waitForCall('choose_folder', 2);
    expect(await p.page.locator('#folder').inputValue()).toBe('/picked/folder');
    await dialog.getByRole('button', { name: 'Browse...' }).click(); // failed: a toast, unchanged
    await p.page.getByText('The folder dialog could not be opened.').waitFor();
    expect(await p.page.locator('#folder').inputValue()).toBe('/picked/folder');
    await p.page.locator('#concurrent').selectOption('10');
    await dialog.getByRole('button', { name: 'Save Settings' }).click();
    const [save] = await p.waitForCall('set_settings');
    expect(save.args).toEqual({ settings: { output_dir: '/picked/folder', max_concurrent: 10 } });
    await expect.poll(() => p.page.locator('dialog').count()).toBe(0);
    await p.page.getByRole('button', { name: 'Application Settings' }).click();
    await dialog.waitFor();
    expect(await p.page.locator('#concurrent').inputValue()).toBe('10');
  });

  it('stays open with the edits when saving fails; Enter saves; Escape and the cross drop edits', async () => {
    const p = await openPage({ answers: { set_settings: [{ error: 'Choose a full folder path.' }, { value: null }] } });
    const gear = p.page.getByRole('button', { name: 'Application Settings' });
    await gear.click();
    await p.page.locator('#folder').fill('');
    await p.page.locator('#folder').press('Enter');
    await p.page.getByText('Choose a full folder path.').waitFor();
    expect((await p.calls('set_settings'))[0].args).toEqual({ settings: { output_dir: '', max_concurrent: 3 } });
    expect(await p.page.locator('dialog[open]').count()).toBe(1);
    expect(await p.page.locator('#folder').inputValue()).toBe('');

    await p.page.keyboard.press('Escape');
    await expect.poll(() => p.page.locator('dialog').count()).toBe(0);
    await gear.click();
    await p.page.locator('dialog[open]').waitFor();
    expect(await p.page.locator('#folder').inputValue()).toBe(SETTINGS.output_dir);
    await p.page.locator('#folder').fill('/elsewhere');
    await p.page.getByRole('button', { name: 'Close settings' }).click();
    await expect.poll(() => p.page.locator('dialog').count()).toBe(0);
    await gear.click();
    expect(await p.page.locator('#folder').inputValue()).toBe(SETTINGS.output_dir);
    // a null answer is a success: the dialog closes and the settings stay
    await p.page.getByRole('button', { name: 'Save Settings' }).click();
    await expect.poll(() => p.page.locator('dialog').count()).toBe(0);
    await gear.click();
    expect(await p.page.locator('#folder').inputValue()).toBe(SETTINGS.output_dir);
  });
});

describe('layout', () => {
  const blocks = async (page: Page) =>
    page.evaluate(() => {
      const box = (id: string) => document.querySelector(`[data-testid="${id}"]`)!.getBoundingClientRect();
      const left = box('left-block');
      const right = box('right-block');
      return { sideBySide: right.left >= left.right, stacked: right.top >= left.bottom, leftWidth: left.width, rightWidth: right.width };
    });

  it('stacks below 1024 px and stands in 7 and 5 columns from 1024 px', async () => {
    const narrow = await openPage({ viewport: { width: 1023, height: 780 } });
    expect(await blocks(narrow.page)).toMatchObject({ sideBySide: false, stacked: true });
    await screenshot(narrow.page, 'narrow-1023');
    const wide = await openPage({ viewport: { width: 1024, height: 780 } });
    const b = await blocks(wide.page);
    expect(b).toMatchObject({ sideBySide: true, stacked: false });
    expect(b.leftWidth / b.rightWidth).toBeGreaterThan(1.3);
    expect(b.leftWidth / b.rightWidth).toBeLessThan(1.5);
    await screenshot(wide.page, 'empty-1100');
  });
});

describe('look', () => {
  it('moves buttons and inputs as the component classes say, and dims the page behind the dialog', async () => {
    const p = await openPage();
    const style = (selector: string, pseudo?: string) =>
      p.page.evaluate(
        ([s, ps]) => {
          const c = getComputedStyle(document.querySelector(s)!, ps ?? null);
          return { transform: c.transform, shadow: c.boxShadow, opacity: c.opacity, cursor: c.cursor, bg: c.backgroundColor };
        },
        [selector, pseudo] as const,
      );
    const folder = 'button[title="Open the download folder"]';
    // Tailwind writes a shadow after two transparent ring layers
    expect(await style(folder)).toMatchObject({ transform: 'none', shadow: expect.stringMatching(/rgb\(0, 0, 0\) 4px 4px 0px 0px$/), bg: 'rgb(250, 204, 21)' });
    await p.page.hover(folder);
    await expect.poll(async () => (await style(folder)).transform).toBe('matrix(1, 0, 0, 1, -2, -2)');
    await expect.poll(async () => (await style(folder)).shadow).toMatch(/rgb\(0, 0, 0\) 6px 6px 0px 0px$/);

    // a disabled primary button is drawn at half opacity with the not-allowed cursor
    const fetch = 'button[type="submit"]';
    expect(await style(fetch)).toMatchObject({ opacity: '0.5', cursor: 'not-allowed', bg: 'rgb(124, 58, 237)' });

    await p.page.focus('#url');
    await expect.poll(async () => (await style('#url')).transform).toBe('matrix(1, 0, 0, 1, -1, -1)');
    expect((await style('#url')).shadow).toContain('rgb(0, 0, 0) 4px 4px 0px 0px');

    const selection = await p.page.evaluate(() => {
      const c = getComputedStyle(document.querySelector('h2')!, '::selection');
      return [c.backgroundColor, c.color];
    });
    expect(selection).toEqual(['rgb(253, 224, 71)', 'rgb(0, 0, 0)']);

    await p.page.getByRole('button', { name: 'Application Settings' }).click();
    await p.page.locator('dialog[open]').waitFor();
    expect((await style('dialog', '::backdrop')).bg).toBe('rgba(0, 0, 0, 0.6)');
  });
});
