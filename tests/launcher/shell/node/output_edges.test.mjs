// The real window at the edges of what it is given: a standard output that is closed, never read or
// whose reader goes away (the page's calls keep being answered and the log file keeps every line), a
// standard error that is full and never read, and a page path with two leading slashes (no file of the
// page answers it).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { spawn, execFileSync } from 'node:child_process';
import { startLauncher, makeHome, logLines, launcherPath, waitFor } from './launcher.mjs';

const quote = (s) => `'${s.replace(/'/g, `'\\''`)}'`;

// A program that starts the launcher with its standard output made by `redirect` (shell syntax).
function wrapper(dir, redirect) {
  const script = path.join(dir, 'with-output.sh');
  fs.writeFileSync(script, `#!/bin/sh\nexec ${quote(launcherPath)} ${redirect}\n`, { mode: 0o755 });
  return script;
}

// Reads what the pipe holds now, without waiting.
function readAvailable(fd) {
  let text = '';
  const buf = Buffer.alloc(65536);
  for (;;) {
    let n;
    try {
      n = fs.readSync(fd, buf, 0, buf.length, null);
    } catch (e) {
      if (e.code === 'EAGAIN') return text;
      throw e;
    }
    if (n === 0) return text;
    text += buf.toString('utf8', 0, n);
  }
}

// Far more than a pipe holds (64 KiB), and than the launcher keeps waiting for it (1 MiB): the page logs,
// then asks for something.
const kFlood = 1500;
async function floodAndAsk(l, tag) {
  const count = await l.page.evaluate(async (t, n) => {
    const calls = [];
    for (let i = 0; i < n; i++) {
      calls.push(window.velmarHost.core.invoke('log_from_webview', { payload: { level: 'info', message: `${t} ${i} ${'x'.repeat(1000)}` } }));
    }
    return (await Promise.all(calls)).length;
  }, tag, kFlood);
  assert.equal(count, kFlood);
  assert.deepEqual(await l.invoke('web_base_url'), { ok: true, value: 'http://127.0.0.1:9' });
  const logged = () => logLines(l.dir).filter((e) => e.fields.target === 'webview' && e.fields.message.startsWith(`${tag} `)).length;
  await waitFor(() => logged() === kFlood, { timeout: 60000, what: 'every page line in the log file' });
  assert.equal(l.proc.exitCode, null, 'the launcher runs on');
  assert.equal(l.proc.signalCode, null, 'the launcher runs on');
}

// A home with a named pipe in it, removed after body(dir, fifo) with whatever launcher body started.
async function withHome(body) {
  const dir = makeHome();
  const fifo = path.join(dir, 'out.fifo');
  execFileSync('mkfifo', [fifo]);
  const started = [];
  try {
    await body(dir, fifo, async (options) => { const l = await startLauncher({ dir, ...options }); started.push(l); return l; });
  } finally {
    for (const l of started) await l.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

test('standard output closed: the page is answered and the log file gets its lines only', () => withHome(async (dir, fifo, start) => {
  const l = await start({ program: wrapper(dir, '>&-') });
  await floodAndAsk(l, 'closed');
  // No file opened later took standard output's number: the log file holds JSON lines only.
  const logs = path.join(dir, 'data', 'Velmar', 'logs');
  for (const f of fs.readdirSync(logs)) {
    for (const line of fs.readFileSync(path.join(logs, f), 'utf8').split('\n').filter(Boolean)) JSON.parse(line);
  }
}));

test('standard output whose reader goes after the first bytes (as "| head -c 10" does): nothing ends the launcher', () => withHome(async (dir, fifo, start) => {
  // The reader: head itself, which takes the first 10 bytes of the start-up's first line and goes.
  const head = spawn('sh', ['-c', `exec head -c 10 < ${quote(fifo)}`], { stdio: ['ignore', 'pipe', 'inherit'] });
  let taken = '';
  head.stdout.on('data', (d) => { taken += d; });
  const headEnded = new Promise((resolve) => head.on('exit', resolve));
  try {
    const l = await start({ program: wrapper(dir, `1>${quote(fifo)}`) });
    assert.equal(await headEnded, 0);
    assert.equal(taken.length, 10);
    await floodAndAsk(l, 'gone');
  } finally {
    if (head.exitCode === null && head.signalCode === null) head.kill();
  }
}));

test('standard output nobody reads: the page is answered; once read again, the lines that did not fit are counted', () => withHome(async (dir, fifo, start) => {
  // Opened for reading and writing by the launcher itself: there is a reader, and it never reads.
  const l = await start({ program: wrapper(dir, `1<>${quote(fifo)}`) });
  await floodAndAsk(l, 'unread');
  const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  try {
    let out = readAvailable(reader);
    assert.match(out, /INFO velmar_launcher_lib::commands: unread 0 x+ target=webview/);
    // A reader again: the next lines arrive, after a note of those dropped.
    let i = 0;
    await waitFor(async () => {
      await l.invoke('log_from_webview', { payload: { level: 'info', message: `after ${i++}` } });
      out += readAvailable(reader);
      return /INFO velmar_launcher_lib::commands: after \d+ target=webview/.test(out);
    }, { timeout: 60000, what: 'a line after the reader came back' });
    const note = out.match(/WARN velmar_launcher_lib::logging: (\d+) log lines were not written to standard output/);
    assert.ok(note && Number(note[1]) > 0, out.slice(-2000));
    assert.ok(out.indexOf(note[0]) < out.search(/commands: after \d+/), 'the note stands where the lines were dropped');
  } finally {
    fs.closeSync(reader);
  }
}));

test('standard error full and never read: the window comes up, and what waited arrives once it is read', () => withHome(async (dir, fifo, start) => {
  // Held open for reading and writing here: there is a reader, and it reads only at the end.
  const holder = fs.openSync(fifo, fs.constants.O_RDWR | fs.constants.O_NONBLOCK);
  try {
    // Full before the launcher starts: a write there waits until someone reads.
    const filler = Buffer.alloc(4096, 'f');
    for (;;) {
      try { fs.writeSync(holder, filler); } catch (e) { if (e.code === 'EAGAIN') break; throw e; }
    }
    const l = await start({ program: wrapper(dir, `2>${quote(fifo)}`) });
    assert.deepEqual(await l.invoke('web_base_url'), { ok: true, value: 'http://127.0.0.1:9' });
    assert.equal(l.proc.exitCode, null, 'the launcher runs on');
    // Read at last: the desktop framework's lines and the web engine's own come through.
    let err = '';
    await waitFor(() => {
      err += readAvailable(holder);
      return /Remote debugging server started/.test(err) && /DevTools listening on/.test(err);
    }, { timeout: 60000, what: 'the start-up\'s lines on standard error' });
  } finally {
    fs.closeSync(holder);
  }
}));

test('a page path with two leading slashes is no file of the page: it ends at the fallback page', async () => {
  const l = await startLauncher();
  try {
    const got = await l.page.evaluate(async () => {
      // XMLHttpRequest: the engine's fetch() takes no custom scheme before Qt 6.6
      const text = (url) => new Promise((resolve, reject) => {
        const r = new XMLHttpRequest();
        r.open('GET', url);
        r.onload = () => resolve({ status: r.status, type: r.getResponseHeader('content-type'), body: r.responseText });
        r.onerror = () => reject(new Error(`${url} failed`));
        r.send();
      });
      return { single: await text('velmar://app/app/main.js'), double: await text('velmar://app//app/main.js') };
    });
    assert.equal(got.single.status, 200);
    assert.match(got.single.type, /javascript/);
    assert.equal(got.double.status, 200);
    assert.match(got.double.type, /text\/html/);
    assert.notEqual(got.double.body, got.single.body);
  } finally {
    await l.stop();
  }
});
