// The page's own figures in headless Chromium (Debian's): time to the first
// render with an empty and with a long history, main-thread time of one
// progress event with each, and with the long history the time until every
// row is in the page with the main thread's time until then. The bridge is a small fake that answers the
// page's start-up calls and fires events as the shell would.
//
// Usage: node bench/page_bench.mjs [dist folder] [runs]
// Prints key=value lines (milliseconds, medians of the runs).
import { createServer } from 'node:http';
import { readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
const require = createRequire(resolve(here, '../web/package.json'));
const { chromium } = require('playwright-core');

const DIST = resolve(process.argv[2] ?? resolve(here, '../web/dist'));
const RUNS = Math.max(1, Number(process.argv[3] ?? 5));
const ROWS = 1000;
const EVENTS = 15;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

function serve() {
  const server = createServer((req, res) => {
    let path = decodeURIComponent((req.url ?? '/').split(/[?#]/)[0]);
    if (path === '/') path = '/index.html';
    const file = normalize(join(DIST, path));
    const ok = file.startsWith(DIST) && statSync(file, { throwIfNoEntry: false })?.isFile();
    res.writeHead(ok ? 200 : 404, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    res.end(ok ? readFileSync(file) : '');
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// Runs in the page before its own script. Answers list_items with `rows`
// finished items; records when the history is on screen.
function installFake(rows) {
  const now = Date.now();
  const items = [];
  for (let i = 0; i < rows; i++) {
    items.push({
      id: String(1_700_000_000_000 + i),
      source_url: `https://www.youtube.com/watch?v=clip${i}`,
      title: `A reasonably long title for clip number ${i}`,
      author: 'Some Channel',
      thumbnail: '',
      platform: ['youtube', 'tiktok', 'twitch', 'vimeo'][i % 4],
      kind: i % 3 === 0 ? 'audio' : 'video',
      quality: i % 3 === 0 ? 'mp3' : '1080',
      status: i % 10 === 0 ? 'failed' : 'done',
      file_path: i % 10 === 0 ? null : `/home/user/Downloads/QMV_Downloads/clip ${i}.mp4`,
      size_bytes: i % 10 === 0 ? null : 12_900_000 + i,
      error: i % 10 === 0 ? 'HTTP 403 Forbidden' : null,
      created_at: now - 60_000 - i * 3_600_000,
      updated_at: now - 60_000 - i * 3_600_000,
    });
  }
  const callbacks = new Map();
  const listeners = [];
  let next = 1;
  const answers = {
    list_items: items,
    get_settings: { output_dir: '/home/user/Downloads/QMV_Downloads', max_concurrent: 3 },
    import_legacy: true,
  };
  const bridge = {
    invoke(cmd, args) {
      if (cmd === 'plugin:event|listen') {
        listeners.push(args.handler);
        return Promise.resolve(listeners.length);
      }
      return Promise.resolve(cmd in answers ? answers[cmd] : null);
    },
    transformCallback(fn) {
      const id = next++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, data) {
      callbacks.get(id)?.(data);
    },
  };
  Object.defineProperty(window, '__QMV_IPC__', { value: bridge });
  window.__emit = (payload) => {
    for (const h of listeners) bridge.runCallback(h, { event: 'download-progress', id: 1, payload });
  };
  // Rendered: the history heading shows the count and the list's view is
  // filled with rows (or the empty history's note is there); then the frame
  // after it.
  const heading = `History (${rows})`;
  const headingShown = () =>
    [...document.querySelectorAll('[data-testid="history-list"] h2')].some((e) => e.textContent === heading);
  const viewFilled = () => {
    const list = document.querySelectorAll('[data-testid="history-row"]');
    if (list.length === rows) return true;
    const view = document.querySelector('[data-testid="history-list"] .overflow-y-auto');
    const last = list[list.length - 1];
    return view !== null && last !== undefined && last.getBoundingClientRect().bottom >= view.getBoundingClientRect().bottom;
  };
  // Looked at once a frame, before the frame's own layout, so the look
  // costs no layout of its own; the time is taken once that frame is done.
  const look = () => {
    if (headingShown() && viewFilled()) setTimeout(() => console.debug(`qmv-rendered ${performance.now()}`), 0);
    else requestAnimationFrame(look);
  };
  requestAnimationFrame(look);
  // When the last row comes into the page, looked at once a frame like the above.
  const rowCount = () => document.querySelectorAll('[data-testid="history-row"]').length;
  const all = () => {
    if (rowCount() === rows) window.__allRows = performance.now();
    else requestAnimationFrame(all);
  };
  requestAnimationFrame(all);
}

const activeItem = {
  id: '1800000000000',
  source_url: 'https://www.youtube.com/watch?v=running',
  title: 'A download that is running',
  author: 'Some Channel',
  thumbnail: '',
  platform: 'youtube',
  kind: 'video',
  quality: '1080',
  status: 'running',
  file_path: null,
  size_bytes: null,
  error: null,
  created_at: Date.now(),
  updated_at: Date.now(),
};

async function taskMs(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  return 1000 * metrics.find((m) => m.name === 'TaskDuration').value;
}

async function settle(page) {
  await page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(ok, 20)))));
}

async function measure(browser, base, rows) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 780 } });
  // Only the page's own files; the window loads no favicon, so neither does this.
  await context.route('**/*', (route) => {
    const url = route.request().url();
    return url.startsWith(base) && !url.endsWith('/mascot.png') ? route.continue() : route.abort();
  });
  await context.addInitScript(installFake, rows);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  // Told through the console: waiting in the page would run the driver's own
  // script there, in the middle of what is measured.
  const rendered = page.waitForEvent('console', { predicate: (m) => m.text().startsWith('qmv-rendered '), timeout: 60_000 });
  await page.goto(`${base}/index.html`);
  const render = Number((await rendered).text().split(' ')[1]);
  // Rows may be drawn after the first frame; an event's cost is taken once
  // they all are, or once no more have come for half a second.
  await page.waitForFunction(
    (n) => {
      const count = document.querySelectorAll('[data-testid="history-row"]').length;
      if (count !== window.__rows) [window.__rows, window.__since] = [count, performance.now()];
      return count === n || performance.now() - window.__since > 500;
    },
    rows,
    { timeout: 60_000, polling: 100 },
  );
  // Every row in the page: when, and the main thread's time until then (read
  // at most a poll later, while the page idles).
  const allRows = await page.evaluate(() => window.__allRows ?? null);
  const allRowsTask = await taskMs(cdp);
  // One running download: the first event adds it, the rest update it.
  await page.evaluate((item) => window.__emit({ item, progress: { phase: 'downloading', downloaded: 1, total: 1000, speed_bps: 1 } }), activeItem);
  await settle(page);
  const costs = [];
  for (let i = 1; i <= EVENTS; i++) {
    await settle(page);
    const before = await taskMs(cdp);
    await page.evaluate(
      ([item, n]) => window.__emit({ item, progress: { phase: 'downloading', downloaded: n * 10, total: 1000, speed_bps: 1000 + n, elapsed_secs: n } }),
      [activeItem, i],
    );
    await settle(page);
    costs.push((await taskMs(cdp)) - before);
  }
  // What the same wait costs with no event: taken off, so only the event's own
  // work is left.
  const quiet = [];
  for (let i = 0; i < EVENTS; i++) {
    await settle(page);
    const before = await taskMs(cdp);
    await page.evaluate(() => 0);
    await settle(page);
    quiet.push((await taskMs(cdp)) - before);
  }
  await context.close();
  return { render, event: Math.max(0, median(costs) - median(quiet)), allRows, allRowsTask };
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

const server = await serve();
const base = `http://127.0.0.1:${server.address().port}`;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
try {
  const r = { 0: [], [ROWS]: [] };
  const e = { 0: [], [ROWS]: [] };
  const all = [];
  const allTask = [];
  // Warm the browser's own caches once, then alternate the two cases.
  await measure(browser, base, 0);
  for (let i = 0; i < RUNS; i++) {
    for (const rows of [0, ROWS]) {
      const m = await measure(browser, base, rows);
      r[rows].push(m.render);
      e[rows].push(m.event);
      if (rows === ROWS) {
        all.push(m.allRows ?? Infinity);
        allTask.push(m.allRowsTask);
      }
    }
  }
  const f = (v) => v.toFixed(1);
  const r0 = median(r[0]);
  const r1 = median(r[ROWS]);
  const e0 = median(e[0]);
  const e1 = median(e[ROWS]);
  console.log(`page_render0_ms=${f(r0)}`);
  console.log(`page_render1000_ms=${f(r1)}`);
  console.log(`page_render_ratio=${(r1 / r0).toFixed(2)}`);
  console.log(`page_event0_ms=${f(e0)}`);
  console.log(`page_event1000_ms=${f(e1)}`);
  // Below a millisecond the ratio is noise: the floor is taken as 1 ms.
  console.log(`page_event_ratio=${(e1 / Math.max(e0, 1)).toFixed(2)}`);
  // "inf": the rows were never all drawn.
  console.log(`page_all_rows1000_ms=${f(median(all))}`);
  console.log(`page_all_rows1000_task_ms=${f(median(allTask))}`);
} finally {
  await browser.close();
  server.close();
}
