// The state holder, the command wrapper and the once-per-load flows.
import { describe, expect, it } from 'vitest';
import { APP_VERSION } from '../../src/lib/version';
import { makeItem, openPage, toastTexts, useBrowser } from './harness';

useBrowser();

const rowTitles = (page: import('playwright-core').Page, list: 'active-list' | 'history-list') =>
  page.getByTestId(list).getByTestId('item-title').allTextContents();

describe('mount sequence', () => {
  it('subscribes, imports, lists, then reads the settings, one after the other', async () => {
    const p = await openPage(
      {
        storage: { qmv_download_history: '[]' },
        answers: {
          'plugin:event|listen': { defer: true },
          'import_legacy': { defer: true },
          'list_items': { defer: true },
          'get_settings': { defer: true },
        },
      },
      { waitForLoad: false },
    );
    const order = async () => (await p.calls()).map((c) => c.cmd).filter((c) => !c.startsWith('plugin:updater'));
    await p.waitForCall('plugin:event|listen');
    expect(await order()).toEqual(['plugin:event|listen']);
    const listen = (await p.calls('plugin:event|listen'))[0].args!;
    expect(listen).toMatchObject({ event: 'download-progress', target: { kind: 'Any' } });
    expect(typeof listen.handler).toBe('number');

    await p.settle('plugin:event|listen', { value: null });
    await p.waitForCall('import_legacy');
    expect(await order()).toEqual(['plugin:event|listen', 'import_legacy']);
    await p.settle('import_legacy', { value: true });
    await p.waitForCall('list_items');
    expect(await order()).toEqual(['plugin:event|listen', 'import_legacy', 'list_items']);
    await p.settle('list_items', { value: [makeItem({ title: 'Listed one' })] });
    await p.waitForCall('get_settings');
    expect(await order()).toEqual(['plugin:event|listen', 'import_legacy', 'list_items', 'get_settings']);
    // the list is applied only once the settings have answered too
    await p.page.waitForTimeout(200);
    expect(await rowTitles(p.page, 'history-list')).toEqual([]);
    await p.settle('get_settings', { value: { output_dir: '/data/media', max_concurrent: 4 } });
    await p.page.getByText('Listed one').waitFor();
    expect((await p.calls('list_items'))[0].hasArgs).toBe(false);
  });

  it('loads nothing when the subscription is refused', async () => {
    const p = await openPage({ answers: { 'plugin:event|listen': { error: 'Command plugin:event|listen not allowed by ACL' } } }, { waitForLoad: false });
    await p.waitForCall('plugin:event|listen');
    await p.page.waitForTimeout(300);
    const cmds = (await p.calls()).map((c) => c.cmd);
    expect(cmds).not.toContain('list_items');
    expect(cmds).not.toContain('import_legacy');
    expect(await toastTexts(p.page)).toEqual([]);
  });

  it('keeps an event that arrived before the list answer, with the event data and the list order', async () => {
    const older = makeItem({ title: 'Older listed', created_at: 1000 });
    const changed = makeItem({ title: 'Listed, stale', status: 'running', created_at: 2000 });
    const onlyEvent = makeItem({ title: 'Known from an event', status: 'queued', created_at: 1500 });
    const p = await openPage({ answers: { list_items: { defer: true } } }, { waitForLoad: false });
    await p.waitForCall('list_items');
    await p.emit({ item: { ...changed, title: 'Fresh from the event', status: 'done' }, progress: null });
    await p.emit({ item: onlyEvent, progress: null });
    await p.page.getByText('Known from an event').waitFor();
    await p.settle('list_items', { value: [changed, older] });
    await p.page.getByText('Older listed').waitFor();
    expect(await rowTitles(p.page, 'history-list')).toEqual(['Fresh from the event', 'Older listed']);
    expect(await rowTitles(p.page, 'active-list')).toEqual(['Known from an event']);
    expect(await p.page.getByText('Listed, stale').count()).toBe(0);
  });

  it('keeps the map order for items created at the same time', async () => {
    const [a, b, c] = ['First listed', 'Second listed', 'Only from an event'].map((title) => makeItem({ title, created_at: 7000 }));
    const p = await openPage({ answers: { list_items: { defer: true } } }, { waitForLoad: false });
    await p.waitForCall('list_items');
    await p.emit({ item: c, progress: null });
    await p.page.getByText('Only from an event').waitFor();
    await p.settle('list_items', { value: [a, b] });
    await p.page.getByText('First listed').waitFor();
    expect(await rowTitles(p.page, 'history-list')).toEqual(['First listed', 'Second listed', 'Only from an event']);
    // a changed item keeps its place
    await p.emit({ item: { ...a, title: 'First, changed' }, progress: null });
    await p.page.getByText('First, changed').waitFor();
    expect(await rowTitles(p.page, 'history-list')).toEqual(['First, changed', 'Second listed', 'Only from an event']);
  });

  it('shows toasts for a failed list and failed settings, and the gear then opens nothing', async () => {
    const p = await openPage({ answers: { list_items: { error: 'database is locked' }, get_settings: { error: 'no such table: settings' } } });
    await expect.poll(() => toastTexts(p.page)).toEqual(expect.arrayContaining(['database is locked', 'no such table: settings']));
    await p.page.getByRole('button', { name: 'Application Settings' }).click();
    await p.page.waitForTimeout(200);
    expect(await p.page.locator('dialog').count()).toBe(0);
  });
});

describe('events and removal', () => {
  it('replaces an item in place, and ignores ids removed on this page even when the list answers later', async () => {
    const a = makeItem({ title: 'Will be removed', created_at: 3000 });
    const b = makeItem({ title: 'Stays', created_at: 2000 });
    const p = await openPage({ answers: { list_items: { defer: true }, remove_item: { value: null } } }, { waitForLoad: false });
    await p.waitForCall('list_items');
    await p.emit({ item: a, progress: null });
    await p.emit({ item: b, progress: null });
    await p.emit({ item: { ...b, title: 'Stays, renamed' }, progress: null });
    await p.page.getByText('Stays, renamed').waitFor();
    expect(await rowTitles(p.page, 'history-list')).toEqual(['Will be removed', 'Stays, renamed']);

    await p.page.locator(`[data-id="${a.id}"]`).getByRole('button', { name: 'Remove from history' }).click();
    await expect.poll(() => rowTitles(p.page, 'history-list')).toEqual(['Stays, renamed']);
    expect((await p.calls('remove_item'))[0].args).toEqual({ id: a.id });

    // a late event and a late list answer both still carry the removed item
    await p.emit({ item: { ...a, title: 'Back from the dead' }, progress: null });
    await p.settle('list_items', { value: [a, b] });
    await p.page.waitForTimeout(300);
    expect(await rowTitles(p.page, 'history-list')).toEqual(['Stays, renamed']);
  });

  it('leaves an item in place when removing it fails, and shows the backend text', async () => {
    const a = makeItem({ title: 'Cannot go' });
    const p = await openPage({ answers: { list_items: { value: [a] }, remove_item: { error: 'unknown item' } } });
    await p.page.getByText('Cannot go').waitFor();
    await p.page.getByRole('button', { name: 'Remove from history' }).click();
    await p.page.getByText('unknown item').waitFor();
    await p.emit({ item: { ...a, title: 'Still updated' }, progress: null });
    await p.page.getByText('Still updated').waitFor();
  });

  it('sends open_folder without an id member from the header, and with one from a row', async () => {
    const a = makeItem();
    const p = await openPage({ answers: { list_items: { value: [a] } } });
    await p.page.getByTitle('Open the download folder').click();
    await p.page.getByTestId('history-row').getByRole('button', { name: 'Folder' }).click();
    const calls = await p.waitForCall('open_folder', 2);
    expect(calls.map((c) => c.args)).toEqual([{}, { id: a.id }]);
  });
});

describe('callOrToast', () => {
  it('takes a null answer as success and shows the backend text, unchanged, on failure', async () => {
    const p = await openPage({
      answers: {
        clear_history: [{ error: 'The app is closing.' }, { value: null }],
        'plugin:dialog|message': { value: 'Yes' },
        list_items: { value: [makeItem({ title: 'Finished one' }), makeItem({ title: 'Running one', status: 'running' })] },
      },
    });
    await p.page.getByText('Finished one').waitFor();
    await p.page.getByRole('button', { name: 'Clear History' }).click();
    await p.page.getByText('The app is closing.').waitFor();
    expect(await rowTitles(p.page, 'history-list')).toEqual(['Finished one']);
    await p.page.getByRole('button', { name: 'Clear History' }).click();
    await p.page.getByText('Finished downloads and recordings appear here.').waitFor();
    expect(await rowTitles(p.page, 'active-list')).toEqual(['Running one']);
    expect((await p.calls('clear_history')).map((c) => c.hasArgs)).toEqual([false, false]);
  });
});

describe('legacy import', () => {
  const history = '[{"id":"1","title":"old"}]';
  const cases: {
    name: string;
    storage: Record<string, string>;
    answer: { value?: unknown; error?: unknown };
    request?: Record<string, string>;
    after: Record<string, string | null>;
    toast?: string;
  }[] = [
    {
      name: 'both keys, answer true: both removed',
      storage: { qmv_download_history: history, qmv_desktop_settings: '{"apiKey":"k"}' },
      answer: { value: true },
      request: { qmv_download_history: history, qmv_desktop_settings: '{"apiKey":"k"}' },
      after: { qmv_download_history: null, qmv_desktop_settings: null },
    },
    {
      name: 'only the settings key',
      storage: { qmv_desktop_settings: '{"theme":"dark"}' },
      answer: { value: true },
      request: { qmv_desktop_settings: '{"theme":"dark"}' },
      after: { qmv_download_history: null, qmv_desktop_settings: null },
    },
    {
      name: 'answer false: apiKey and deviceId dropped, the other members kept in order',
      storage: { qmv_download_history: history, qmv_desktop_settings: '{"b":1,"apiKey":"secret","a":[2],"deviceId":"dev"}' },
      answer: { value: false },
      after: { qmv_download_history: history, qmv_desktop_settings: '{"b":1,"a":[2]}' },
    },
    {
      name: 'answer false, members not set: nothing written',
      storage: { qmv_desktop_settings: '{ "apiKey": "", "deviceId": null, "x": 1 }' },
      answer: { value: false },
      after: { qmv_desktop_settings: '{ "apiKey": "", "deviceId": null, "x": 1 }' },
    },
    {
      name: 'answer false, settings not JSON: nothing written',
      storage: { qmv_desktop_settings: 'not json' },
      answer: { value: false },
      after: { qmv_desktop_settings: 'not json' },
    },
    {
      name: 'answer false and no settings key: the history stays',
      storage: { qmv_download_history: history },
      answer: { value: false },
      request: { qmv_download_history: history },
      after: { qmv_download_history: history, qmv_desktop_settings: null },
    },
    {
      name: 'a failure: toast, storage untouched, loading goes on',
      storage: { qmv_download_history: history, qmv_desktop_settings: '{"apiKey":"k"}' },
      answer: { error: 'The old history is not valid JSON.' },
      after: { qmv_download_history: history, qmv_desktop_settings: '{"apiKey":"k"}' },
      toast: 'The old history was not imported: The old history is not valid JSON.',
    },
  ];

  it.each(cases)('$name', async ({ storage, answer, request, after, toast }) => {
    const p = await openPage({ storage, answers: { import_legacy: answer } });
    const [call] = await p.calls('import_legacy');
    const json = call.args!.json as string;
    if (request) {
      expect(json).toBe(JSON.stringify(request)); // history member first, values as stored text
    }
    const stored = await p.page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, localStorage.getItem(k)])), Object.keys(after));
    expect(stored).toEqual(after);
    if (toast) await p.page.getByText(toast).waitFor();
    expect((await p.calls('list_items')).length).toBe(1);
  });

  it('is not called when neither key is stored', async () => {
    const p = await openPage();
    expect(await p.calls('import_legacy')).toEqual([]);
  });
});

describe('update flow', () => {
  const update = { value: { rid: 7, version: '1.2.0', currentVersion: APP_VERSION, date: 'x' } };

  it('does nothing without an update, and only warns when the check fails', async () => {
    const none = await openPage();
    expect((await none.calls('plugin:updater|check'))[0].args).toEqual({ timeout: 15000 });
    const failed = await openPage({ answers: { 'plugin:updater|check': { error: 'network down' } } });
    await expect.poll(() => failed.console.filter((l) => l.startsWith('warning: Update check failed:'))).toHaveLength(1);
    for (const p of [none, failed]) {
      expect(await p.calls('plugin:dialog|message')).toEqual([]);
      expect(await toastTexts(p.page)).toEqual([]);
    }
  });

  it('asks, and a No ends it quietly', async () => {
    const p = await openPage({ answers: { 'plugin:updater|check': update, 'plugin:dialog|message': { value: 'No' } } });
    const [ask] = await p.waitForCall('plugin:dialog|message');
    expect(ask.args).toEqual({
      message: `Version 1.2.0 is available (you have ${APP_VERSION}). Install it and restart the app?`,
      title: 'Update available',
      buttons: 'YesNo',
    });
    await p.page.waitForTimeout(200);
    expect(await p.calls('plugin:updater|download')).toEqual([]);
    expect(await toastTexts(p.page)).toEqual([]);
  });

  it('downloads, installs and restarts when nothing is active', async () => {
    const p = await openPage({
      answers: { 'plugin:updater|check': update, 'plugin:dialog|message': { value: 'Yes' }, 'plugin:updater|download': { defer: true }, 'plugin:updater|install': { value: null } },
    });
    await p.waitForCall('plugin:updater|download');
    await p.page.getByText('Downloading version 1.2.0\u2026').waitFor();
    const [download] = await p.calls('plugin:updater|download');
    expect(download.args!.rid).toBe(7);
    expect(download.args!.onEvent).toMatch(/^__CHANNEL__:\d+$/);
    await p.settle('plugin:updater|download', { value: 9 });
    await p.waitForCall('plugin:process|restart');
    expect((await p.calls('plugin:updater|install'))[0].args).toEqual({ updateRid: 7, bytesRid: 9 });
  });

  it('refuses the install while an item is queued when the download ends', async () => {
    const p = await openPage({
      answers: { 'plugin:updater|check': update, 'plugin:dialog|message': { value: 'Yes' }, 'plugin:updater|download': { defer: true } },
    });
    await p.waitForCall('plugin:updater|download');
    // the item becomes active only after the flow started: the question is asked afresh
    await p.emit({ item: makeItem({ status: 'queued', title: 'Waiting in line' }), progress: null });
    await p.page.getByText('Waiting in line').waitFor();
    await p.settle('plugin:updater|download', { value: 9 });
    await p.page.getByText('Update not installed: downloads or recordings are running. Restart the app when they are done to get it.').waitFor();
    expect(await p.page.getByText('Downloading version 1.2.0\u2026').count()).toBe(0);
    expect(await p.calls('plugin:updater|install')).toEqual([]);
    expect(await p.calls('plugin:process|restart')).toEqual([]);
  });

  it('shows "Update failed:" in place of the loading toast, or alone when the dialog fails', async () => {
    const p = await openPage({
      answers: { 'plugin:updater|check': update, 'plugin:dialog|message': { value: 'Yes' }, 'plugin:updater|install': { error: 'signature mismatch' } },
    });
    await p.page.getByText('Update failed: signature mismatch').waitFor();
    expect(await p.page.getByText('Downloading version 1.2.0\u2026').count()).toBe(0);

    const q = await openPage({ answers: { 'plugin:updater|check': update, 'plugin:dialog|message': { error: 'no display' } } });
    await q.page.getByText('Update failed: no display').waitFor();
    expect(await q.calls('plugin:updater|download')).toEqual([]);
  });
});

describe('security policy', () => {
  it('runs the page with no policy violation', async () => {
    const p = await openPage({ answers: { list_items: { value: [makeItem({ thumbnail: 'data:image/gif;base64,R0lGODlhAQABAAAAACw=' })] } } });
    await p.page.getByTestId('history-row').waitFor();
    await p.page.getByRole('button', { name: 'Application Settings' }).click();
    await p.page.locator('dialog[open]').waitFor();
    expect(await p.csp()).toEqual([]);
    expect(p.console.filter((l) => /Content Security Policy|pageerror/i.test(l))).toEqual([]);
    // the policy is really in force: an inline script is refused and reported
    await p.page.addScriptTag({ content: 'window.__inline = 1' }).catch(() => {});
    await expect.poll(() => p.csp()).toEqual([expect.stringMatching(/^script-src/)]);
    expect(await p.page.evaluate(() => (window as any).__inline)).toBeUndefined();
  });
});
