// Drives the real executable in a real window: Xvfb when there is no display, WebKitWebDriver
// starting `ivra --automation`, and scripts run in the page (native clicks are not supported by
// the driver here, so tests dispatch events from scripts).
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";

export const IVRA_BIN = process.env.IVRA_BIN ?? join(process.env.IVRA_SOURCE_DIR ?? ".", "build/bin/ivra");

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A screenshot for people to look at, after the window has had time to paint; kept only when
// IVRA_E2E_ARTIFACTS names a folder.
export async function artifact(app, name) {
  const folder = process.env.IVRA_E2E_ARTIFACTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  await sleep(700);
  writeFileSync(join(folder, name), await app.screenshot());
}

// One `ivra call` against a data folder, outside any window; fails the test on an error.
export function core(dataDir, method, params) {
  const run = spawnSync(IVRA_BIN, ["call", method, JSON.stringify(params)], {
    env: { ...process.env, IVRA_DATA_DIR: dataDir },
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`ivra call ${method} failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

let display = null;
let xvfb = null;

// `privateServer` insists on an Xvfb of this process even when a display is set: tests that press
// real keys must not send them to a person's desktop.
export async function ensureDisplay({ privateServer = false } = {}) {
  if (display) return display;
  if (process.env.DISPLAY && !process.env.CI && !privateServer) {
    display = process.env.DISPLAY;
    return display;
  }
  for (let number = 90 + Math.floor(Math.random() * 200); ; number++) {
    if (existsSync(`/tmp/.X11-unix/X${number}`)) continue;
    xvfb = spawn("Xvfb", [`:${number}`, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], { stdio: "ignore" });
    for (let i = 0; i < 50 && !existsSync(`/tmp/.X11-unix/X${number}`); i++) await sleep(100);
    if (existsSync(`/tmp/.X11-unix/X${number}`)) {
      display = `:${number}`;
      return display;
    }
    xvfb.kill();
  }
}

export function stopDisplay() {
  input?.close();
  input = null;
  if (xvfb) xvfb.kill();
  xvfb = null;
  display = null;
}

// Real key presses (and a pointer) through the X server's XTEST extension, spoken over the display's
// socket. The driver here refuses native input, and events dispatched from a script do nothing by
// default: Tab moves no focus and Shift+Enter breaks no line. Input made this way goes through the
// toolkit and the web view like a person's.
const KEYSYMS = {
  Tab: 0xff09, Enter: 0xff0d, Escape: 0xff1b, Backspace: 0xff08, F10: 0xffc7, ContextMenu: 0xff67,
  Shift: 0xffe1, Control: 0xffe3,
};

// The reading side of an X11 protocol connection on a display's socket: bytes in order, and the
// reply to a request with the events before it skipped.
export class XConnection {
  constructor(socket) {
    this.socket = socket;
    this.buffer = Buffer.alloc(0);
    this.waiting = null;
    socket.on("data", (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      this.deliver();
    });
    socket.on("error", (error) => {
      this.error = error;
      this.waiting?.reject(error);
      this.waiting = null;
    });
  }

  deliver() {
    if (!this.waiting || this.buffer.length < this.waiting.size) return;
    const { size, resolve } = this.waiting;
    this.waiting = null;
    const bytes = this.buffer.subarray(0, size);
    this.buffer = this.buffer.subarray(size);
    resolve(bytes);
  }

  read(size) {
    return new Promise((resolve, reject) => {
      if (this.error) return reject(this.error);
      this.waiting = { size, resolve, reject };
      this.deliver();
    });
  }

  // The reply to a request, or null when the server answers with an error.
  async reply(bytes) {
    this.socket.write(bytes);
    let head = await this.read(32);
    // Events (a keyboard mapping change, for one) reach every client; only the answer matters.
    while (head[0] > 1) head = await this.read(32);
    this.lastError = head[0] === 0 ? head[1] : null;
    if (head[0] === 0) return null;
    const extra = head.readUInt32LE(4) * 4;
    return extra ? Buffer.concat([head, await this.read(extra)]) : head;
  }
}

class XInput extends XConnection {
  static async open(shown) {
    const socket = net.createConnection(`/tmp/.X11-unix/X${shown.replace(/^:/, "").split(".")[0]}`);
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("error", reject);
    });
    const keys = new XInput(socket);
    const hello = Buffer.alloc(12);
    hello.write("l", 0); // little-endian, protocol 11.0, no authorisation
    hello.writeUInt16LE(11, 2);
    socket.write(hello);
    const head = await keys.read(8);
    if (head[0] !== 1) throw new Error(`the X server refused the connection (${head[0]})`);
    const setup = await keys.read(head.readUInt16LE(6) * 4);
    const minKeycode = setup[26];
    const maxKeycode = setup[27];
    const rootAt = 32 + Math.ceil(setup.readUInt16LE(16) / 4) * 4 + setup[21] * 8;
    keys.root = setup.readUInt32LE(rootAt);

    const query = Buffer.alloc(16); // QueryExtension "XTEST"
    query[0] = 98;
    query.writeUInt16LE(4, 2);
    query.writeUInt16LE(5, 4);
    query.write("XTEST", 8);
    const extension = await keys.request(query);
    if (!extension[8]) throw new Error("the X server has no XTEST extension");
    keys.opcode = extension[9];

    const mapping = Buffer.alloc(8); // GetKeyboardMapping of every keycode
    mapping[0] = 101;
    mapping.writeUInt16LE(2, 2);
    mapping[4] = minKeycode;
    mapping[5] = maxKeycode - minKeycode + 1;
    const table = await keys.request(mapping);
    const perKeycode = table[1];
    keys.codes = new Map();
    for (let column = 0; column < Math.min(perKeycode, 2); column++) {
      for (let code = minKeycode; code <= maxKeycode; code++) {
        const sym = table.readUInt32LE(32 + ((code - minKeycode) * perKeycode + column) * 4);
        if (sym && !keys.codes.has(sym)) keys.codes.set(sym, { code, shift: column === 1 });
      }
    }
    return keys;
  }

  async request(bytes) {
    const answer = await this.reply(bytes);
    if (answer === null) throw new Error(`X error ${this.lastError} for request ${bytes[0]}`);
    return answer;
  }

  fakeInput(type, detail, x = 0, y = 0) {
    const request = Buffer.alloc(36);
    request[0] = this.opcode;
    request[1] = 2; // FakeInput
    request.writeUInt16LE(9, 2);
    request[4] = type;
    request[5] = detail;
    request.writeUInt32LE(this.root, 12);
    request.writeInt16LE(x, 24);
    request.writeInt16LE(y, 26);
    this.socket.write(request);
  }

  // Waits until the server has handled every request sent so far (GetInputFocus answers in order).
  async settle() {
    const request = Buffer.alloc(4);
    request[0] = 43;
    request.writeUInt16LE(1, 2);
    await this.request(request);
  }

  codeOf(name) {
    const sym = KEYSYMS[name] ?? (name.length === 1 && name >= " " && name <= "~" ? name.charCodeAt(0) : null);
    const found = sym === null ? undefined : this.codes.get(sym);
    if (!found) throw new Error(`no key for ${JSON.stringify(name)}`);
    return found;
  }

  // Presses the keys of a chord in order and releases them in reverse ("Shift+Enter", "Control+a",
  // "Tab", "<"); a character that needs Shift gets it. Returns how many keys were released.
  press(chord) {
    const names = chord === "+" ? ["+"] : chord.split("+");
    const codes = [];
    for (const name of names) {
      const { code, shift } = this.codeOf(name);
      if (shift && !names.includes("Shift")) codes.push(this.codeOf("Shift").code);
      codes.push(code);
    }
    for (const code of codes) this.fakeInput(2, code);
    for (const code of [...codes].reverse()) this.fakeInput(3, code);
    return codes.length;
  }

  async movePointer(x, y) {
    this.fakeInput(6, 0, x, y);
    await this.settle();
  }

  async clickPrimary() {
    this.fakeInput(4, 1);
    this.fakeInput(5, 1);
    await this.settle();
  }

  close() {
    this.socket.destroy();
  }
}

let input = null;

async function sharedInput() {
  if (!xvfb) throw new Error("real key presses need the test's own Xvfb: call ensureDisplay({ privateServer: true }) first");
  input ??= await XInput.open(display);
  return input;
}

export function makeDataDir() {
  return mkdtempSync(join(tmpdir(), "ivra-e2e-"));
}

export function removeDataDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// One application window driven through WebDriver.
export class AppSession {
  static async start({ dataDir, env = {}, width = 1180, height = 820 } = {}) {
    const shown = await ensureDisplay();
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, ...env, DISPLAY: shown, IVRA_DATA_DIR: dataDir, IVRA_NO_DIALOGS: "1" },
      stdio: ["ignore", "ignore", "pipe"],
    });
    let driverLog = "";
    driver.stderr.on("data", (chunk) => (driverLog += chunk));
    const base = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; i++) {
      try {
        const status = await fetch(`${base}/status`);
        if (status.ok) break;
      } catch {}
      await sleep(100);
    }
    const session = new AppSession(base, driver, () => driverLog);
    const created = await session.request("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary: IVRA_BIN, args: ["--automation"] },
        },
      },
    });
    session.id = created.sessionId;
    return session;
  }

  constructor(base, driver, log) {
    this.base = base;
    this.driver = driver;
    this.log = log;
    this.id = null;
  }

  async request(method, path, body) {
    const response = await fetch(`${this.base}${path}`, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const payload = await response.json();
    if (!response.ok) {
      throw new Error(`${method} ${path}: ${JSON.stringify(payload.value ?? payload)}\n${this.log()}`);
    }
    return payload.value;
  }

  // Runs a script in the page and returns its value.
  script(source, args = []) {
    return this.request("POST", `/session/${this.id}/execute/sync`, { script: source, args });
  }

  // Runs an async function body in the page; `return` gives its value.
  async evaluate(body, args = []) {
    const wrapped = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1)).then(
        (value) => done({ ok: true, value }), (error) => done({ ok: false, error: String(error) }));`;
    const result = await this.request("POST", `/session/${this.id}/execute/async`, { script: wrapped, args });
    if (!result.ok) throw new Error(result.error);
    return result.value;
  }

  // Calls the core through the page's bridge.
  async call(method, params = []) {
    return this.evaluate(
      `const response = await fetch("ivra://app/rpc", { method: "POST", body: JSON.stringify({ method: args[0], params: args[1] }) });
       return await response.json();`,
      [method, params],
    );
  }

  async waitFor(source, { timeout = 20000, args = [] } = {}) {
    const start = Date.now();
    let last;
    while (Date.now() - start < timeout) {
      try {
        last = await this.script(source, args);
        if (last) return last;
      } catch (error) {
        last = error;
      }
      await sleep(150);
    }
    throw new Error(`timed out waiting for: ${source} (last: ${last})`);
  }

  // Presses each chord in turn with real keys and returns once the page has seen every key go up
  // (keys that never reach the page, because something native took them, fail after a few seconds).
  // The pointer goes to a corner of this window first: with no window manager, the X server sends
  // the keyboard to the window under the pointer.
  async keys(...chords) {
    const keyboard = await this.placePointer();
    const before = await this.script(
      `if (window.__keysUp === undefined) {
         window.__keysUp = 0;
         window.addEventListener('keyup', () => window.__keysUp++, true);
       }
       return window.__keysUp;`,
    );
    let released = 0;
    for (const chord of chords) released += keyboard.press(chord);
    await keyboard.settle();
    // A busy machine delivers a long run of keys slowly: the wait grows with the number of keys.
    const arrived = await this.evaluate(
      `const until = Date.now() + args[1];
       while (window.__keysUp < args[0] && Date.now() < until) await new Promise((resolve) => setTimeout(resolve, 10));
       return window.__keysUp >= args[0];`,
      [before + released, 2000 + 150 * released],
    );
    if (!arrived) throw new Error(`the page did not receive the keys ${JSON.stringify(chords)}`);
  }

  async placePointer() {
    const pointer = await sharedInput();
    if (!this.pointerPlaced) {
      const rect = await this.request("GET", `/session/${this.id}/window/rect`);
      await pointer.movePointer(rect.x + rect.width - 4, rect.y + rect.height - 4);
      this.pointerPlaced = true;
    }
    return pointer;
  }

  // A real click of the primary button in the window's corner (away from the page's controls).
  async clickCorner() {
    await (await this.placePointer()).clickPrimary();
  }

  // Types printable ASCII text with real keys into whatever has the focus.
  typeKeys(text) {
    return this.keys(...text);
  }

  async screenshot() {
    return Buffer.from(await this.request("GET", `/session/${this.id}/screenshot`), "base64");
  }

  async stop() {
    try {
      if (this.id) await this.request("DELETE", `/session/${this.id}`);
    } catch {}
    this.driver.kill();
    await new Promise((resolve) => (this.driver.exitCode !== null ? resolve() : this.driver.on("exit", resolve)));
  }
}

export const currentScreen = "return document.querySelector('[data-screen]')?.dataset.screen ?? null";

// Page helpers shared by the chat tests.
// The result of a bridge call, failing the test on an error answer.
export async function result(app, method, params) {
  const answer = await app.call(method, params);
  if (answer.error) throw new Error(`${method} failed: ${JSON.stringify(answer.error)}`);
  return answer.result;
}

// Clicks the element once it is there and enabled.
export const click = (app, selector) =>
  app.waitFor(`const el = document.querySelector(arguments[0]); if (!el || el.disabled) return false; el.click(); return true;`, {
    args: [selector],
  });

// Sets a text field's value the way typing does, so that the page's own handlers see it.
export const typeInto = (app, selector, text) =>
  app.script(
    `const el = document.querySelector(arguments[0]);
     const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
     Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
     el.dispatchEvent(new Event('input', { bubbles: true }));
     el.focus();`,
    [selector, text],
  );
