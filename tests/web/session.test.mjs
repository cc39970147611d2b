// The session core both pages build on: `guard` and `end`, and the sealed records of each page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session } from '../../web/session.mjs';
import { ViewerSession } from '../../web/viewer-session.mjs';
import { openPage } from '../support/pages.mjs';

// A promise the test settles by hand.
function later() {
  let resolve, reject;
  const promise = new Promise((yes, no) => { resolve = yes; reject = no; });
  return { promise, resolve, reject };
}
const endedRejection = { name: 'AbortError', message: 'the session has ended' };

test('guard: the value or the failure while the session runs', async () => {
  const session = new Session();
  assert.equal(await session.guard(Promise.resolve(7)), 7);
  assert.equal(await session.guard(8), 8, 'a plain value passes as well');
  await assert.rejects(session.guard(Promise.reject(new Error('refused'))), { message: 'refused' });
  assert.equal(session.ended, false);
});

test('guard: rejects as soon as the session ends, and a late value goes to discard', async () => {
  const session = new Session();
  const step = later();
  const discarded = [];
  const guarded = session.guard(step.promise, (value) => discarded.push(value));
  assert.equal(session.end(), true);
  assert.equal(session.end(), false, 'a session ends once');
  assert.equal(session.abortSignal.aborted, true);
  await assert.rejects(guarded, endedRejection);
  step.resolve('room');
  await new Promise(setImmediate);
  assert.deepEqual(discarded, ['room']);

  // A late failure is not reported, and nothing is guarded once the session ended.
  const failing = later();
  const second = new Session();
  const pending = second.guard(failing.promise, () => assert.fail('a failure has nothing to discard'));
  second.end();
  failing.reject(new Error('too late'));
  await assert.rejects(pending, endedRejection);
  await assert.rejects(second.guard(Promise.resolve(1)), endedRejection);
});

let page;
before(async () => {
  page = await openPage(['host-session.mjs']);
});
after(() => page.close());

test('each page\'s record: its settings copied, its fields declared, nothing else hung on it', async () => {
  const { HostSession, host } = page.modules.hostSession;
  const settings = { address: 'https://relay.example.com', ice: [{ urls: 'stun:s.example.com' }], pairKey: 'RD2.x', unattended: true };
  const session = HostSession.begin(settings);
  assert.equal(host.current, session);
  assert.equal(session.settings, settings);
  assert.deepEqual([session.address, session.ice, session.pairKey], [settings.address, settings.ice, 'RD2.x']);
  assert.equal(session.unattended, false, 'an unattended share\'s connection is unattended only once decided');
  for (const record of [session, new ViewerSession()]) {
    assert.throws(() => { record.controlChannel = {}; }, TypeError, record.constructor.name);
    record.nonce = 'n';   // declared fields take their values
    assert.equal(record.nonce, 'n');
  }

  // Closing ends the current cycle once; a session that is no longer current closes nothing.
  session.close('共享已停止。');
  assert.deepEqual([host.current, session.ended, page.$('share-status').textContent], [null, true, '共享已停止。']);
  const stale = new HostSession({});
  stale.close('不应显示');
  assert.equal(page.$('share-status').textContent, '共享已停止。');
  assert.equal(stale.ended, false);
});
