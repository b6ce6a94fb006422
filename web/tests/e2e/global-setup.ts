// Starts one headless chromium (Debian's, never a downloaded one) and one
// static server for dist/ on 127.0.0.1, shared by every page test.
import { createHash } from 'node:crypto';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';
import { chromium } from 'playwright-core';
import type { TestProject } from 'vitest/node';

declare module 'vitest' {
  export interface ProvidedContext {
    wsEndpoint: string;
    baseURL: string;
  }
}

const DIST = resolve(__dirname, '../../dist');

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

/** The shell's policy, with script-src extended by the hashes of the page's script files. */
function pagePolicy(): string {
  const assets = join(DIST, 'assets');
  const hashes = readdirSync(assets)
    .filter((name) => name.endsWith('.js'))
    .map((name) => `'sha256-${createHash('sha256').update(readFileSync(join(assets, name))).digest('base64')}'`);
  return [
    "default-src 'self'",
    "img-src 'self' https: data:",
    "style-src 'self' 'unsafe-inline'",
    "connect-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "frame-src 'none'",
    "form-action 'none'",
    `script-src 'self' ${hashes.join(' ')}`,
  ].join('; ');
}

export default async function setup(project: TestProject) {
  if (!statSync(join(DIST, 'index.html'), { throwIfNoEntry: false })) {
    throw new Error('dist/ is missing: run `npm run build` first');
  }
  const policy = pagePolicy();
  const server = createServer((req, res) => {
    let path = decodeURIComponent((req.url ?? '/').split(/[?#]/)[0]);
    if (path === '/' || path === '') path = '/index.html';
    const file = normalize(join(DIST, path));
    const found = file.startsWith(DIST) && statSync(file, { throwIfNoEntry: false })?.isFile();
    const served = found ? file : join(DIST, 'index.html');
    const headers: Record<string, string> = { 'Content-Type': TYPES[extname(served)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (served.endsWith('.html')) headers['Content-Security-Policy'] = policy;
    res.writeHead(200, headers);
    res.end(readFileSync(served));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const port = (server.address() as AddressInfo).port;

  // Playwright gives the browser a new, empty --user-data-dir of its own.
  const browser = await chromium.launchServer({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });

  project.provide('wsEndpoint', browser.wsEndpoint());
  project.provide('baseURL', `http://127.0.0.1:${port}`);

  return async () => {
    await browser.close();
    await new Promise((ok) => server.close(ok));
  };
}
