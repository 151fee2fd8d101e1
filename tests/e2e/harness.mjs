// Drives the real executable in a real window: Xvfb when there is no display, WebKitWebDriver
// starting `ivra --automation`, and scripts run in the page (native clicks are not supported by
// the driver here, so tests dispatch events from scripts).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import net from "node:net";

export const IVRA_BIN = process.env.IVRA_BIN ?? join(process.env.IVRA_SOURCE_DIR ?? ".", "build/bin/ivra");

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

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

export async function ensureDisplay() {
  if (display) return display;
  if (process.env.DISPLAY && !process.env.CI) {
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
  if (xvfb) xvfb.kill();
  xvfb = null;
  display = null;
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
