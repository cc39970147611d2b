// The public service the pages use by default: the origin of its relay (the pages' default relay) and the
// address of its publicly hosted viewer page, the one the host puts into links. Both are build settings:
// the build replaces these exact lines with the configured KORVELIN_PUBLIC_SIGNAL and KORVELIN_PUBLIC_VIEWER
// when it compiles the page files into the programs.
export const publicSignal = 'https://signal.korvelin.net';
export const publicViewer = 'https://korvelin.net/';
