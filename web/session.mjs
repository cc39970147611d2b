// What a session of either page is at its core: one abort signal for everything it started, ended once by
// `end`, and `guard`, which lets a flow await a step and stop there when the session ended meanwhile.
// The host's HostSession (desktop/host-session.mjs) and the viewer's connection record (viewer-session.mjs)
// build on it.

// The rejection of a guarded step whose session ended; a flow's catch ends quietly on `session.ended`.
export const endedError = () => new DOMException('the session has ended', 'AbortError');

export class Session {
  #controller = new AbortController();

  // Aborts when the session ends: handed to every request, timer and channel of the session.
  get abortSignal() {
    return this.#controller.signal;
  }

  get ended() {
    return this.#controller.signal.aborted;
  }

  // Ends the session; false when it had ended already.
  end() {
    if (this.ended) return false;
    this.#controller.abort();
    return true;
  }

  // Settles as `promise` does while the session runs, and rejects as soon as the session ends. A value that
  // arrives after the end goes to `discard` (a room opened, a capture started), so nothing is left running.
  guard(promise, discard = null) {
    const signal = this.#controller.signal;
    return new Promise((resolve, reject) => {
      const ended = () => reject(endedError());
      if (signal.aborted) ended();
      else signal.addEventListener('abort', ended, { once: true });
      Promise.resolve(promise).then((value) => {
        signal.removeEventListener('abort', ended);
        if (!signal.aborted) {
          resolve(value);
          return;
        }
        try {
          discard?.(value);
        } catch {
          // clean-up of a session that has gone; nothing to report to
        }
        ended();
      }, (error) => {
        signal.removeEventListener('abort', ended);
        if (signal.aborted) ended();
        else reject(error);
      });
    });
  }
}
