// Test networks of several hosts on one machine: the test process's own namespace is the host side (the
// desktop program, its window, Xvfb), a second namespace is the viewer's, a third is the public network
// (relay, TURN server), and a router namespace joins the three. Run the test under tests/support/netns.sh
// (as root): the host side's default route is moved to the router.
//
//   host  10.77.1.2/24 ── kvr-h 10.77.1.1 ┐
//   viewer 10.77.2.2/24 ── kvr-v 10.77.2.1 ├ router
//   public 203.0.113.2/24 ── kvr-p 203.0.113.1, .3, .4 ┘
//
// Without `nat`, the router forwards between all three, so host and viewer reach each other directly. With
// `nat`, the router hides the host behind 203.0.113.3 and the viewer behind 203.0.113.4 (source NAT, as a
// home router's masquerade) and forwards nothing between the two private sides, so the only path between
// host and viewer is through a server on the public side. `blockUdp` drops all forwarded UDP as well.
//
// `impaired: ['viewer']` puts the link emulator (korvelin-linkem: this kernel has no netem) between the
// router and that side: the side's veth ends at a port of the emulator, and a second veth joins the
// emulator's other port to the router's interface, which keeps its name and address. The ports live in a
// namespace of their own without addresses, so no kernel there answers or forwards anything by itself:
//
//   kvv ── kve-v ⟨korvelin-linkem, namespace "link"⟩ kvi-v ── kvr-v (router)
//
// impair(side, {delayMs, jitterMs, lossPct, rateKbit, queueMs, down}) then sets what each direction of that
// link suffers (delay and jitter one way), impair(side, null) makes it a plain link again.
//
// cut(side) and restore(side) change the network while a session runs; close() removes it all.
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const linkemPath = process.env.KORVELIN_LINKEM ||
    fileURLToPath(new URL('../../build/linux/tests/korvelin-linkem', import.meta.url));

export const addresses = Object.freeze({
  host: '10.77.1.2',
  viewer: '10.77.2.2',
  public: '203.0.113.2',
  hostNat: '203.0.113.3',
  viewerNat: '203.0.113.4',
});

const run = (args, input) => execFileSync(args[0], args.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], input });
const ip = (...args) => run(['ip', ...args]);
const inNs = (ns, ...args) => run(['ip', 'netns', 'exec', ns, ...args]);

let serial = 0;

// The router's interface that leads to each side.
const routerLink = { host: 'kvr-h', viewer: 'kvr-v', public: 'kvr-p' };

// korvelin-linkem between interfaces a and b in the namespace ns. command(line) answers its reply line
// once it is ready; kill() ends it.
function startEmulator(ns, a, b) {
  if (!existsSync(linkemPath)) throw new Error(`korvelin-linkem not found at ${linkemPath}; build it or set KORVELIN_LINKEM`);
  const child = spawn('ip', ['netns', 'exec', ns, linkemPath, a, b], { stdio: ['pipe', 'pipe', 'pipe'] });
  const answers = [];
  let rest = '', log = '', ended = false, onReady;
  const ready = new Promise((resolve, reject) => { onReady = { resolve, reject }; });
  ready.catch(() => {});
  child.stderr.on('data', (d) => { log += d; });
  child.stdin.on('error', () => {});  // written after it ended: the exit below reports that
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      if (line === 'ready') onReady.resolve();
      else answers.shift()?.resolve(line);
    }
  });
  child.once('exit', (code) => {
    ended = true;
    const error = new Error(`korvelin-linkem ended (${code}): ${log}`);
    onReady.reject(error);
    for (const waiting of answers.splice(0)) waiting.reject(error);
  });
  return {
    async command(line) {
      await ready;
      if (ended) throw new Error(`korvelin-linkem has ended: ${log}`);
      const answer = new Promise((resolve, reject) => answers.push({ resolve, reject }));
      child.stdin.write(line + '\n');
      const text = await answer;
      if (text.startsWith('error')) throw new Error(`korvelin-linkem: ${line}: ${text}`);
      return text;
    },
    kill() {
      if (!ended) child.kill('SIGKILL');
    },
  };
}

// The emulator's settings for one impairment (both directions alike), or a plain link for null.
function emulatorCommands(impairment) {
  if (!impairment) return ['clear both', 'up both'];
  const { delayMs = 0, jitterMs = 0, lossPct = 0, rateKbit = 0, queueMs = 0, down = false } = impairment;
  return [`set both delay=${delayMs} jitter=${jitterMs} loss=${lossPct} rate=${rateKbit} queue=${queueMs}`,
    down ? 'down both' : 'up both'];
}

export function createTopology({ nat = false, blockUdp = false, impaired = [] } = {}) {
  if (process.env.KORVELIN_IN_NETNS !== '1') throw new Error('run the test under tests/support/netns.sh');
  const tag = `kv${process.pid}x${serial++}`;
  const ns = { router: `${tag}r`, viewer: `${tag}v`, public: `${tag}p`, ...(impaired.length ? { link: `${tag}l` } : {}) };
  const scratch = mkdtempSync(join(tmpdir(), 'kv-topology-'));
  const made = [];
  const emulators = {};
  const close = () => {
    for (const side of Object.keys(emulators)) {
      emulators[side].kill();
      delete emulators[side];
    }
    for (const name of made.reverse()) {
      try { ip('netns', 'del', name); } catch { /* already gone */ }
    }
    made.length = 0;
    try { ip('link', 'del', 'kvh'); } catch { /* went with the router */ }
    try { ip('route', 'replace', 'default', 'via', '10.213.0.2', 'dev', 'kv0'); } catch { /* no netns.sh veth */ }
    rmSync(scratch, { recursive: true, force: true });
  };
  process.once('exit', close);  // a test that failed before its own clean-up leaves nothing behind
  try {
    for (const name of Object.values(ns)) {
      ip('netns', 'add', name);
      made.push(name);
      inNs(name, 'ip', 'link', 'set', 'lo', 'up');
    }
    // The name of the router's end of each side's veth: the router's interface itself, or for an impaired
    // side the emulator's port, whose other port is joined to the router's interface by a veth of its own.
    const ports = (side) => [routerLink[side].replace('kvr-', 'kve-'), routerLink[side].replace('kvr-', 'kvi-')];
    const routerEnd = (side) => (impaired.includes(side) ? [ports(side)[0], 'netns', ns.link] : [routerLink[side], 'netns', ns.router]);
    for (const side of impaired) {
      if (!routerLink[side]) throw new Error(`no side ${side} to impair`);
      inNs(ns.router, 'ip', 'link', 'add', routerLink[side], 'type', 'veth', 'peer', 'name', ports(side)[1], 'netns', ns.link);
    }
    // No interface makes an IPv6 link-local address of its own: the kernel adds it a second or more after
    // the carrier comes up (once duplicate detection is done), and Chromium takes that late address as a
    // network change and fails the requests under way with net::ERR_NETWORK_CHANGED (seen on a viewer's
    // first page under load). Every address here is set before anything runs and stays as it is.
    const quiet = (prefix, dev) => run([...prefix, 'ip', 'link', 'set', 'dev', dev, 'addrgenmode', 'none']);
    const inside = (name) => ['ip', 'netns', 'exec', name];
    // host side: this namespace
    ip('link', 'add', 'kvh', 'type', 'veth', 'peer', 'name', ...routerEnd('host'));
    quiet([], 'kvh');
    ip('addr', 'add', `${addresses.host}/24`, 'dev', 'kvh');
    ip('link', 'set', 'kvh', 'up');
    ip('route', 'replace', 'default', 'via', '10.77.1.1', 'dev', 'kvh');
    // viewer side and public side
    ip('link', 'add', 'kvv', 'netns', ns.viewer, 'type', 'veth', 'peer', 'name', ...routerEnd('viewer'));
    quiet(inside(ns.viewer), 'kvv');
    inNs(ns.viewer, 'ip', 'addr', 'add', `${addresses.viewer}/24`, 'dev', 'kvv');
    inNs(ns.viewer, 'ip', 'link', 'set', 'kvv', 'up');
    inNs(ns.viewer, 'ip', 'route', 'add', 'default', 'via', '10.77.2.1', 'dev', 'kvv');
    ip('link', 'add', 'kvp', 'netns', ns.public, 'type', 'veth', 'peer', 'name', ...routerEnd('public'));
    quiet(inside(ns.public), 'kvp');
    inNs(ns.public, 'ip', 'addr', 'add', `${addresses.public}/24`, 'dev', 'kvp');
    inNs(ns.public, 'ip', 'link', 'set', 'kvp', 'up');
    inNs(ns.public, 'ip', 'route', 'add', 'default', 'via', '203.0.113.1', 'dev', 'kvp');
    // the router
    inNs(ns.router, 'ip', 'addr', 'add', '10.77.1.1/24', 'dev', 'kvr-h');
    inNs(ns.router, 'ip', 'addr', 'add', '10.77.2.1/24', 'dev', 'kvr-v');
    for (const a of ['203.0.113.1', addresses.hostNat, addresses.viewerNat]) {
      inNs(ns.router, 'ip', 'addr', 'add', `${a}/24`, 'dev', 'kvr-p');
    }
    for (const link of Object.values(routerLink)) {
      quiet(inside(ns.router), link);
      inNs(ns.router, 'ip', 'link', 'set', link, 'up');
    }
    // The emulator's ports say nothing of their own either (no IPv6 link-local chatter).
    if (ns.link) {
      try { inNs(ns.link, 'sysctl', '-q', '-w', 'net.ipv6.conf.all.disable_ipv6=1', 'net.ipv6.conf.default.disable_ipv6=1'); } catch { /* no IPv6 */ }
    }
    for (const side of impaired) {
      for (const port of ports(side)) {
        try { inNs(ns.link, 'sysctl', '-q', '-w', `net.ipv6.conf.${port}.disable_ipv6=1`); } catch { /* no IPv6 */ }
        inNs(ns.link, 'ip', 'link', 'set', port, 'up');
      }
      emulators[side] = startEmulator(ns.link, ...ports(side));
    }
    inNs(ns.router, 'sysctl', '-q', '-w', 'net.ipv4.ip_forward=1');
    const rules = ['table inet kv {', ' chain forward { type filter hook forward priority 0; policy accept;'];
    if (blockUdp) rules.push('  meta l4proto udp drop');
    if (nat) {
      rules.push('  iifname "kvr-h" oifname "kvr-v" drop', '  iifname "kvr-v" oifname "kvr-h" drop');
    }
    rules.push(' }');
    if (nat) {
      rules.push(' chain post { type nat hook postrouting priority 100;',
        `  ip saddr 10.77.1.0/24 oifname "kvr-p" snat ip to ${addresses.hostNat}`,
        `  ip saddr 10.77.2.0/24 oifname "kvr-p" snat ip to ${addresses.viewerNat}`, ' }');
    }
    rules.push('}');
    run(['ip', 'netns', 'exec', ns.router, 'nft', '-f', '-'], rules.join('\n'));
  } catch (err) {
    close();
    throw err;
  }
  return {
    ns,
    addresses,
    // The prefix that runs a command in a side's namespace (nothing for the host side, this namespace).
    prefix(side) {
      return side === 'host' ? [] : ['ip', 'netns', 'exec', ns[side]];
    },
    // An executable that starts `program` in a side's namespace with the arguments it is given (e.g. a
    // browser for Playwright's executablePath).
    wrapper(side, program) {
      const path = join(scratch, `${side}-${program.replace(/\W/g, '_')}.sh`);
      writeFileSync(path, `#!/bin/sh\nexec ${[...this.prefix(side), program].map((p) => `'${p}'`).join(' ')} "$@"\n`);
      chmodSync(path, 0o755);
      return path;
    },
    // What the impaired side's link suffers from now on, each direction alike: {delayMs (one way), jitterMs,
    // lossPct, rateKbit (0: no limit), queueMs (the longest a frame waits for the rate limit before it is
    // dropped), down (cut: nothing passes)}; null for a plain link. Resolves once the emulator applies it.
    async impair(side, impairment) {
      if (!emulators[side]) throw new Error(`the ${side} side was not created impaired`);
      for (const line of emulatorCommands(impairment)) await emulators[side].command(line);
    },
    // The emulator's counts per direction (up: from the side to the router; down: towards the side):
    // {passed, lost, dropped (queue full), cut, failed}.
    async linkStats(side) {
      if (!emulators[side]) throw new Error(`the ${side} side was not created impaired`);
      const text = await emulators[side].command('stats');
      const counts = (dir) => Object.fromEntries(text.split(` ${dir} `)[1].split(' ').slice(0, 5)
        .map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
      return { up: counts('ab'), down: counts('ba') };
    },
    // The side loses its link to the router (both directions), as when a cable is pulled.
    cut(side) {
      inNs(ns.router, 'ip', 'link', 'set', routerLink[side], 'down');
    },
    // Back up; returns once both ends carry traffic again.
    restore(side) {
      inNs(ns.router, 'ip', 'link', 'set', routerLink[side], 'up');
      const deadline = Date.now() + 5000;
      while (!inNs(ns.router, 'ip', '-o', 'link', 'show', routerLink[side]).toString().includes('state UP')) {
        if (Date.now() > deadline) throw new Error(`${routerLink[side]} did not come back up`);
        Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 20);
      }
      // Addresses that failed to resolve during the cut are asked again at once, not after the kernel's wait.
      inNs(ns.router, 'ip', 'neigh', 'flush', 'dev', routerLink[side]);
      if (side === 'host') ip('neigh', 'flush', 'dev', 'kvh');
      else inNs(ns[side], 'ip', 'neigh', 'flush', 'dev', side === 'viewer' ? 'kvv' : 'kvp');
    },
    close,
  };
}
