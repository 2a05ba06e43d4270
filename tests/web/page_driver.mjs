// Pages of a headless Chromium, driven over standard input and output one line at a time, so
// that the tests and the load bench (C++) can play the quiz through wetty's page and read what
// the page shows: the terminal's buffer (xterm.js, each cell's character and colours) and the
// pixels of a screenshot.
//
// Usage: node page_driver.mjs <chromium> [chromium option...]
// With LUMEKS_HEADED=1 the browser shows its windows on $DISPLAY, where keys can come from X;
// with LUMEKS_WINDOW=<width>x<height> too, each window is of that size and its page whatever the
// browser leaves of it (no viewport emulated), as a pupil's window is.
// Commands (one a line, words apart by blanks), each answered by one line "<page> ok ..." or
// "<page> error <why>"; "screen" gives "<page> ok <rows> <columns> " and the rows apart by \x1f.
// Commands for one page run in order, those for different pages at the same time:
//   open <page> <url> [<remote-user header>]   a page of its own (own cookies and storage)
//   openws <page> <url>                         the same, its WebSocket passed through here, so that
//   inject <page> <text>                        sends one message of the page's own to the server
//   hog <page> <url> <count> <ms>               the page opens <count> socket.io connections of
//                                               its own to <url> (ws: or wss:): "ok <n>", how many
//                                               the server had taken as sessions after <ms>
//   overlay <page>                              "ok <shown|hidden> <text>": wetty's notice over the
//                                               terminal ("Session ended" and the like)
//   font <page>                                 "ok <family>": the font the terminal measures its
//                                               cells with, as the browser found it on this machine
//   size <page>                                 "ok <width> <height> <columns> <rows> <zoom>": the
//                                               page's area in CSS pixels, the terminal's size and
//                                               the zoom in per cent (devicePixelRatio)
//   keys <page> <key>...                        key presses, as Playwright names them (F1, Enter, 1)
//   grid <page> <rows> <columns>                from now on rows and columns count in a part of the
//                                               terminal of that size in its middle, where a program
//                                               that centres its screen has it
//   screen <page> [whole]                       each row as text with SGR colours, as tmux captures it
//   pixels <page> <row> <column> <count>        the colours of a screenshot of those cells, most first
//   mark <page> <key> <row> <column> <rrggbb>   presses the key, waits until that cell's foreground
//                                               is drawn in that colour: "ok <milliseconds>"
//   pages <page>                                how many pages its context holds (a help tab would add one)
//   focus <page>                                "ok <visibility> <focused>": whether the page is still
//                                               the one in front and has the keyboard
//   close <page>                                closes the page, as a pupil closes the tab
//   fetch <page> <url>                          one GET, no redirect followed: "ok <status> <location or ->"
//   quit
import { createInterface } from 'node:readline';
import { performance } from 'node:perf_hooks';
import { chromium, request } from 'playwright-core';

const [executablePath, ...args] = process.argv.slice(2);
const headed = process.env.LUMEKS_HEADED === '1';
// No name resolves: whatever the browser might reach for on its own (a help page, an update)
// goes nowhere; the pages are on loopback (127.0.0.1, and a pupil's own 127.0.0.K).
const resolveNothing = '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.*';
// A laptop's window; headed, one that fits the test's X screen of 800 x 600, or the window itself.
const windowSize = headed && process.env.LUMEKS_WINDOW ? process.env.LUMEKS_WINDOW.split('x').map(Number) : null;
const windowArgs = windowSize ? [`--window-size=${windowSize[0]},${windowSize[1]}`, '--window-position=0,0'] : [];
const browser = await chromium.launch({ executablePath, headless: !headed, args: [...args, ...windowArgs, resolveNothing] });
const pages = new Map();
const queues = new Map();

const VIEWPORT = windowSize ? null : headed ? { width: 780, height: 540 } : { width: 1280, height: 800 };
// A class opening its pages at once on a busy machine may take a while.
const READY_MS = 30000;

function reply(line) {
  process.stdout.write(line + '\n');
}

function page(name) {
  const found = pages.get(name);
  if (!found) throw new Error(`no page ${name}`);
  return found;
}

// Runs in the page: the buffer's visible rows as text with SGR sequences, or those of a part
// of the terminal in its middle, where a program that centres its screen has it.
function screenInPage([top, left, height, width]) {
  const term = window.wetty_term;
  const rows = [];
  const buffer = term.buffer.active;
  const cell = buffer.getNullCell();
  const colour = (isDefault, isRgb, value, base, bright) => {
    if (isDefault) return `${base + 9}`;
    if (isRgb) return `${base + 8};2;${(value >> 16) & 255};${(value >> 8) & 255};${value & 255}`;
    if (value < 8) return `${base + value}`;
    if (value < 16) return `${bright + value - 8}`;
    return `${base + 8};5;${value}`;
  };
  for (let y = top; y < top + height; y++) {
    const line = buffer.getLine(buffer.viewportY + y);
    let text = '';
    let pen = '';
    for (let x = left; x < left + width; x++) {
      line.getCell(x, cell);
      if (cell.getWidth() === 0) continue;
      const sgr = [
        '0',
        ...(cell.isBold() ? ['1'] : []),
        colour(cell.isFgDefault(), cell.isFgRGB(), cell.getFgColor(), 30, 90),
        colour(cell.isBgDefault(), cell.isBgRGB(), cell.getBgColor(), 40, 100),
      ].join(';');
      if (sgr !== pen) {
        text += `\x1b[${sgr}m`;
        pen = sgr;
      }
      text += cell.getChars() || ' ';
    }
    rows.push(text);
  }
  return { rows, columns: width };
}

// Runs in the page: resolves once the cell's foreground is the colour, after the terminal drew it.
function markInPage([row, column, rgb, timeoutMs]) {
  const term = window.wetty_term;
  const cell = term.buffer.active.getNullCell();
  const shows = () => {
    const line = term.buffer.active.getLine(term.buffer.active.viewportY + row - 1);
    if (!line) return false;
    line.getCell(column - 1, cell);
    return cell.isFgRGB() && cell.getFgColor() === rgb;
  };
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      done.dispose();
      resolve(false);
    }, timeoutMs);
    const done = term.onRender(() => {
      if (!shows()) return;
      clearTimeout(timer);
      done.dispose();
      resolve(true);
    });
  });
}

// Runs in the page: the colours of a PNG, counted, most first.
async function coloursInPage(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const context = canvas.getContext('2d');
  context.drawImage(bitmap, 0, 0);
  const data = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
  const counts = new Map();
  for (let i = 0; i < data.length; i += 4) {
    const key = ((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]).toString(16).padStart(6, '0');
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 8).map(([k, n]) => `${k}:${n}`).join(' ');
}

// The server's side of each passed-through WebSocket of a page, the newest last.
const servers = new Map();

// Runs in the page: socket.io connections of its own (engine.io 4 over a WebSocket, the default
// namespace asked for), counted once the server has made each a session.
function hogInPage([url, count, ms]) {
  return new Promise((resolve) => {
    let sessions = 0;
    const sockets = [];
    for (let i = 0; i < count; i++) {
      const ws = new WebSocket(url);
      ws.onmessage = (event) => {
        if (String(event.data).startsWith('0')) ws.send('40');
        else if (String(event.data).startsWith('40')) sessions++;
        else if (event.data === '2') ws.send('3');
      };
      sockets.push(ws);
    }
    // Kept open: a hog holds what it took.
    window.lumeks_hog = sockets;
    setTimeout(() => resolve(sessions), ms);
  });
}

async function open(name, url, remoteUser, passThrough = false) {
  const context = await browser.newContext({
    viewport: VIEWPORT,
    // The tests' web server has a throwaway self-signed certificate.
    ignoreHTTPSErrors: url.startsWith('https:'),
    ...(remoteUser ? { extraHTTPHeaders: { 'remote-user': remoteUser } } : {}),
  });
  context.setDefaultTimeout(READY_MS);
  const p = await context.newPage();
  pages.set(name, p);
  if (passThrough) {
    await p.routeWebSocket(/.*/, (ws) => {
      const server = ws.connectToServer();
      const list = servers.get(name) ?? [];
      list.push(server);
      servers.set(name, list);
    });
  }
  // Ready once its terminal is there, whatever else of the page is still loading.
  await p.goto(url, { waitUntil: 'domcontentloaded' });
  await p.waitForFunction(() => window.wetty_term !== undefined);
  // The keys go to the terminal, as after a click into the page.
  await p.evaluate(() => window.wetty_term.focus());
  return 'ok';
}

// Where the page's grid lies in its terminal now (the terminal follows the window's size).
async function origin(p, rows = p.grid?.rows ?? 0, columns = p.grid?.columns ?? 0) {
  const size = await p.evaluate(() => ({ rows: window.wetty_term.rows, columns: window.wetty_term.cols }));
  rows = Math.min(rows || size.rows, size.rows);
  columns = Math.min(columns || size.columns, size.columns);
  return { top: Math.floor((size.rows - rows) / 2), left: Math.floor((size.columns - columns) / 2), rows, columns };
}

async function pixels(p, row, column, count) {
  const part = await origin(p);
  row += part.top;
  column += part.left;
  const box = await p.evaluate(() => {
    const r = document.querySelector('.xterm-screen').getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width / window.wetty_term.cols, height: r.height / window.wetty_term.rows };
  });
  const clip = { x: box.x + (column - 1) * box.width, y: box.y + (row - 1) * box.height, width: count * box.width, height: box.height };
  const png = await p.screenshot({ clip });
  return 'ok ' + (await p.evaluate(coloursInPage, png.toString('base64')));
}

async function run(words) {
  const [command, name, ...rest] = words;
  switch (command) {
    case 'open':
      return open(name, rest[0], rest[1]);
    case 'openws':
      return open(name, rest[0], undefined, true);
    case 'inject': {
      const list = servers.get(name) ?? [];
      if (list.length === 0) throw new Error('the page has no WebSocket');
      list[list.length - 1].send(words.slice(2).join(' '));
      return 'ok';
    }
    case 'hog':
      return `ok ${await page(name).evaluate(hogInPage, [rest[0], Number(rest[1]), Number(rest[2])])}`;
    case 'overlay': {
      const [shown, text] = await page(name).evaluate(() => {
        const overlay = document.getElementById('overlay');
        const msg = document.getElementById('msg');
        return [overlay && getComputedStyle(overlay).display !== 'none' ? 'shown' : 'hidden', msg?.textContent ?? ''];
      });
      return `ok ${shown} ${text}`;
    }
    case 'font': {
      const cdp = await page(name).context().newCDPSession(page(name));
      try {
        await cdp.send('DOM.enable');
        await cdp.send('CSS.enable');
        const { root } = await cdp.send('DOM.getDocument');
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '.xterm-char-measure-element' });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        return `ok ${fonts.map((f) => f.familyName).join(', ')}`;
      } finally {
        await cdp.detach();
      }
    }
    case 'size': {
      const size = await page(name).evaluate(() => [window.innerWidth, window.innerHeight, window.wetty_term.cols, window.wetty_term.rows, Math.round(window.devicePixelRatio * 100)]);
      return `ok ${size.join(' ')}`;
    }
    case 'keys':
      for (const key of rest) await page(name).keyboard.press(key);
      return 'ok';
    case 'screen': {
      const p = page(name);
      const part = rest[0] === 'whole' ? await origin(p, 0, 0) : await origin(p);
      const { rows, columns } = await p.evaluate(screenInPage, [part.top, part.left, part.rows, part.columns]);
      return `ok ${rows.length} ${columns} ${rows.join('\x1f')}`;
    }
    case 'grid':
      page(name).grid = { rows: Number(rest[0]), columns: Number(rest[1]) };
      return 'ok';
    case 'pixels':
      return pixels(page(name), Number(rest[0]), Number(rest[1]), Number(rest[2]));
    case 'mark': {
      const p = page(name);
      const [key, row, column, rgb] = rest;
      const part = await origin(p);
      const waiting = p.evaluate(markInPage, [Number(row) + part.top, Number(column) + part.left, parseInt(rgb, 16), READY_MS]);
      const start = performance.now();
      await p.keyboard.press(key);
      if (!(await waiting)) return `error no mark at row ${row} column ${column}`;
      return `ok ${(performance.now() - start).toFixed(2)}`;
    }
    case 'focus':
      return `ok ${await page(name).evaluate(() => `${document.visibilityState} ${document.hasFocus()}`)}`;
    case 'pages':
      return `ok ${page(name).context().pages().length}`;
    case 'close': {
      const p = page(name);
      pages.delete(name);
      await p.context().close();
      return 'ok';
    }
    case 'fetch': {
      const client = await request.newContext({ ignoreHTTPSErrors: true });
      try {
        const response = await client.get(rest[0], { maxRedirects: 0 });
        return `ok ${response.status()} ${response.headers().location ?? '-'}`;
      } finally {
        await client.dispose();
      }
    }
    default:
      throw new Error(`unknown command ${command}`);
  }
}

const input = createInterface({ input: process.stdin });
input.on('line', (line) => {
  const words = line.trim().split(/\s+/);
  if (words[0] === 'quit') {
    input.close();
    return;
  }
  const name = words[1] ?? '';
  const before = queues.get(name) ?? Promise.resolve();
  const after = before
    .then(() => run(words))
    .then(
      (answer) => reply(`${name} ${answer}`),
      (error) => reply(`${name} error ${String(error.message).split('\n')[0]}`),
    );
  queues.set(name, after);
});
input.on('close', async () => {
  await Promise.allSettled(queues.values());
  await browser.close();
  process.exit(0);
});
