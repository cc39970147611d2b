// The viewer page module, the document's entry: decides at load whether the document is the viewer page
// or the desktop window, binds the page's handlers and reads the page address. It also re-exports the small
// helpers of its interface; each lives in its own sibling module, which the host page imports directly, so
// nothing imports this module back.
import { publicSignal, publicViewer } from './service.mjs?v=media4';
import { $, status, compatibilityIssue } from './page.mjs?v=media4';
import { bindChecks } from './checks.mjs?v=media4';
import { bindSavedPeer } from './saved.mjs?v=media4';
import { bindScreen } from './screen.mjs?v=media4';
import { bindConnect, connecting, connectTo, updateEndpointHint, useDeviceLink } from './connect.mjs?v=media4';

export { $, status, trackLocalAddress, compatibilityIssue } from './page.mjs?v=media4';
export { peerState, watchPeer } from './peer.mjs?v=media4';
export { configureSavedPeer } from './saved.mjs?v=media4';

bindConnect();
bindChecks();
bindScreen();
bindSavedPeer({ busy: connecting, connectTo });

const fragment = location.hash.slice(1);
if (location.pathname === '/desktop/' && location.hostname === '127.0.0.1' && /^[A-Za-z0-9_-]{43}$/.test(fragment)) {
  // Host mode: the desktop window. The key leaves the address bar at once.
  history.replaceState(null, '', location.pathname);
  document.querySelector('.brand').addEventListener('click', (event) => event.preventDefault());
  $('endpoint').value = publicSignal;
  import('./host.mjs')
    .then((host) => host.startDesktop(fragment))
    .catch((error) => status('status', error?.message || String(error), true));
} else {
  const viewerPath = new URL(publicViewer).pathname;
  $('win-guide').setAttribute('href', `${viewerPath}windows/`);
  if (location.pathname.startsWith(viewerPath)) {
    $('back').hidden = false;
    $('win-guide').hidden = false;
  }
  readFragment(fragment);
  // A link opened in a tab that already shows this page changes only the fragment: read it as a load would.
  window.addEventListener('hashchange', () => {
    readFragment(location.hash.slice(1));
    updateEndpointHint();
  });
}
updateEndpointHint();
const issue = compatibilityIssue();
if (issue) status('status', issue, true);

// The fields of the address's fragment: a device link, an invitation link, or none. The focus goes to the
// field a person fills next.
function readFragment(fragment) {
  const fields = new URLSearchParams(fragment);
  const device = fields.has('device');
  // A fragment read again after an earlier one starts from the plain form.
  useDeviceLink(device ? fields.get('device') || 'invalid' : null);
  $('endpoint').readOnly = device;
  $('key').required = !device;
  $('key').closest('.secret').hidden = device;
  $('key-label').hidden = device;
  $('device-password-row').hidden = !device;
  $('manual-control-row').hidden = device;
  $('device-password').required = device;
  if (device) {
    // A device link: the sealed pair code stays in the address so the page can be bookmarked.
    $('endpoint').value = publicSignal;
    $('device-password').focus();
  } else if (fragment) {
    // An invitation link: fill the form and drop the secret from the address.
    $('manual-control').checked = fields.get('manual') === '1';
    $('endpoint').value = (fields.get('relay') || '').slice(0, 300);
    $('key').value = (fields.get('key') || '').slice(0, 70);
    history.replaceState(null, '', location.pathname + location.search);
    if (!connecting()) $('key').focus();
  } else {
    $('endpoint').value = ['127.0.0.1', 'localhost', '[::1]'].includes(location.hostname) ? location.origin : publicSignal;
    if (!connecting()) $('key').focus();
  }
}
