// What the desktop reminder tests share: a private session bus with the stand-in notification
// service, and a small X11 client that finds a process's windows, reads whether they are shown and
// asks them to close the way a window manager's close button does (WM_DELETE_WINDOW).
import { spawn, execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import net from "node:net";
import { IVRA_BIN, XConnection, sleep } from "./harness.mjs";

export const STANDIN = join(dirname(IVRA_BIN), "ivra-test-notification-service");

export function readEvents(path) {
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .filter(Boolean)
    .map((line) => JSON.parse(line));
}

export async function waitForEvent(path, predicate, timeout = 20000) {
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    const found = readEvents(path).find(predicate);
    if (found) return found;
    await sleep(100);
  }
  throw new Error(`no such event in ${path}: ${JSON.stringify(readEvents(path))}`);
}

// A private session bus: the test's own dbus-daemon, never the person's.
export async function startBus(folder) {
  const config = join(folder, "bus.conf");
  writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:dir=${folder}</listen>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>`,
  );
  const daemon = spawn("dbus-daemon", ["--config-file", config, "--nofork", "--print-address"], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const address = await new Promise((resolve, reject) => {
    let text = "";
    daemon.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.trim());
    });
    daemon.on("exit", (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  return { daemon, address };
}

// Calls a method on the private bus with gdbus and answers its printed result.
export function busCall(address, destination, objectPath, method, ...args) {
  return execFileSync(
    "gdbus",
    ["call", "--session", "--dest", destination, "--object-path", objectPath, "--method", method, ...args],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, encoding: "utf8" },
  ).trim();
}

// The bus names of running Ivra windows (one application id per data folder).
export function ivraBusNames(address) {
  const listed = busCall(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames");
  return [...listed.matchAll(/'(app\.ivra\.desktop[^']*)'/g)].map((match) => match[1]);
}

// Activates an application action ("quit") the way the desktop does, through org.gtk.Actions.
export function activateAction(address, busName, action) {
  const objectPath = "/" + busName.replace(/\./g, "/").replace(/-/g, "_");
  busCall(address, busName, objectPath, "org.gtk.Actions.Activate", action, "[]", "{}");
}

export function busNameProcess(address, busName) {
  const answer = busCall(address, "org.freedesktop.DBus", "/org/freedesktop/DBus",
    "org.freedesktop.DBus.GetConnectionUnixProcessID", busName);
  return Number(/uint32 (\d+)/.exec(answer)[1]);
}

export function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

export async function waitUntil(check, what, timeout = 20000) {
  const until = Date.now() + timeout;
  while (Date.now() < until) {
    const value = await check();
    if (value) return value;
    await sleep(150);
  }
  throw new Error(`timed out waiting until ${what}`);
}

// A minimal X11 protocol client on the display's socket (the tests' own Xvfb has no authorisation).
export class X11 extends XConnection {
  static async open(display) {
    const socket = net.createConnection(`/tmp/.X11-unix/X${display.replace(/^:/, "").split(".")[0]}`);
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("error", reject);
    });
    const x = new X11(socket);
    const hello = Buffer.alloc(12);
    hello.write("l", 0);
    hello.writeUInt16LE(11, 2);
    socket.write(hello);
    const head = await x.read(8);
    if (head[0] !== 1) throw new Error(`the X server refused the connection (${head[0]})`);
    const setup = await x.read(head.readUInt16LE(6) * 4);
    const rootAt = 32 + Math.ceil(setup.readUInt16LE(16) / 4) * 4 + setup[21] * 8;
    x.root = setup.readUInt32LE(rootAt);
    x.atoms = new Map();
    return x;
  }

  // Sends a request that has a reply; an X error answers null (a window that went away).
  request(bytes) {
    return this.reply(bytes);
  }

  async atom(name) {
    if (this.atoms.has(name)) return this.atoms.get(name);
    const padded = Math.ceil(name.length / 4) * 4;
    const request = Buffer.alloc(8 + padded);
    request[0] = 16; // InternAtom
    request.writeUInt16LE(2 + padded / 4, 2);
    request.writeUInt16LE(name.length, 4);
    request.write(name, 8, "latin1");
    const reply = await this.request(request);
    const atom = reply.readUInt32LE(8);
    this.atoms.set(name, atom);
    return atom;
  }

  async children(window) {
    const request = Buffer.alloc(8);
    request[0] = 15; // QueryTree
    request.writeUInt16LE(2, 2);
    request.writeUInt32LE(window, 4);
    const reply = await this.request(request);
    if (!reply) return [];
    const count = reply.readUInt16LE(16);
    return Array.from({ length: count }, (_, i) => reply.readUInt32LE(32 + i * 4));
  }

  // The property's 32-bit values (empty when the window lacks it).
  async property32(window, name) {
    const request = Buffer.alloc(24);
    request[0] = 20; // GetProperty
    request.writeUInt16LE(6, 2);
    request.writeUInt32LE(window, 4);
    request.writeUInt32LE(await this.atom(name), 8);
    request.writeUInt32LE(0, 12); // any type
    request.writeUInt32LE(0, 16);
    request.writeUInt32LE(64, 20);
    const reply = await this.request(request);
    if (!reply || reply[1] !== 32) return [];
    const count = reply.readUInt32LE(16);
    return Array.from({ length: count }, (_, i) => reply.readUInt32LE(32 + i * 4));
  }

  // 0 unmapped, 1 unviewable, 2 viewable (shown); null when the window is gone.
  async mapState(window) {
    const request = Buffer.alloc(8);
    request[0] = 3; // GetWindowAttributes
    request.writeUInt16LE(2, 2);
    request.writeUInt32LE(window, 4);
    const reply = await this.request(request);
    return reply ? reply[26] : null;
  }

  // The top-level windows of a process that a window manager could close.
  async windowsOf(pid) {
    const deleteAtom = await this.atom("WM_DELETE_WINDOW");
    const found = [];
    for (const window of await this.children(this.root)) {
      const [owner] = await this.property32(window, "_NET_WM_PID");
      if (owner !== pid) continue;
      if ((await this.property32(window, "WM_PROTOCOLS")).includes(deleteAtom)) found.push(window);
    }
    return found;
  }

  // Whether any window of the process is shown.
  async shows(pid) {
    for (const window of await this.windowsOf(pid)) if ((await this.mapState(window)) === 2) return true;
    return false;
  }

  // The window manager's close button: a WM_DELETE_WINDOW message to each shown window.
  async closeWindowsOf(pid) {
    const protocols = await this.atom("WM_PROTOCOLS");
    const deleteAtom = await this.atom("WM_DELETE_WINDOW");
    for (const window of await this.windowsOf(pid)) {
      if ((await this.mapState(window)) !== 2) continue;
      const request = Buffer.alloc(44);
      request[0] = 25; // SendEvent
      request.writeUInt16LE(11, 2);
      request.writeUInt32LE(window, 4);
      request.writeUInt32LE(0, 8); // no event mask: to the window's owner
      request[12] = 33; // ClientMessage
      request[13] = 32;
      request.writeUInt32LE(window, 16);
      request.writeUInt32LE(protocols, 20);
      request.writeUInt32LE(deleteAtom, 24);
      request.writeUInt32LE(0, 28); // CurrentTime
      this.socket.write(request);
    }
    // GetInputFocus answers after everything sent before it was handled.
    const sync = Buffer.alloc(4);
    sync[0] = 43;
    sync.writeUInt16LE(1, 2);
    await this.request(sync);
  }

  close() {
    this.socket.destroy();
  }
}
