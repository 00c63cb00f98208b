// The two font families travel inside the program (written into the page's
// first frame script, firstFrame.ts) instead of coming from a web-font service: loading them from a
// public host at every start would tell that host the user's address and that
// they run this messenger, around the proxy of the stealth mode, and a page
// waiting for an unreachable style sheet paints nothing for seconds.
// Latin covers English and German; the monospace family also carries Latin
// Extended for names and messages in other European languages. Other scripts
// fall back to the next family of each stack.
//
// The faces are handed to the engine as bytes (FontFace from a buffer), not
// as @font-face rules: a face from bytes is ready as soon as it is made,
// while a rule's face loads on its own schedule once the page's script has
// run, and the first frame then waits for it and for a second style and
// layout pass. Only the faces that the first screen draws its text with are
// made before the first frame; the others follow once that screen is
// painted.
import jetbrainsLatin400 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-400-normal.woff2?inline';
import jetbrainsLatinExt400 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-ext-400-normal.woff2?inline';
import jetbrainsLatin500 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-500-normal.woff2?inline';
import jetbrainsLatinExt500 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-ext-500-normal.woff2?inline';
import jetbrainsLatin700 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-700-normal.woff2?inline';
import jetbrainsLatinExt700 from '@fontsource/jetbrains-mono/files/jetbrains-mono-latin-ext-700-normal.woff2?inline';
import orbitronLatin500 from '@fontsource/orbitron/files/orbitron-latin-500-normal.woff2?inline';
import orbitronLatin700 from '@fontsource/orbitron/files/orbitron-latin-700-normal.woff2?inline';
import orbitronLatin900 from '@fontsource/orbitron/files/orbitron-latin-900-normal.woff2?inline';

const LATIN =
  'U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2191,U+2193,U+2212,U+2215,U+FEFF,U+FFFD';
const LATIN_EXT =
  'U+0100-02BA,U+02BD-02C5,U+02C7-02CC,U+02CE-02D7,U+02DD-02FF,U+0304,U+0308,U+0329,U+1D00-1DBF,U+1E00-1E9F,U+1EF2-1EFF,U+2020,U+20A0-20AB,U+20AD-20C0,U+2113,U+2C60-2C7F,U+A720-A7FF';

export interface Face {
  family: 'JetBrains Mono' | 'Orbitron';
  weight: 400 | 500 | 700 | 900;
  unicodeRange: string;
  /** The woff2 file as a base64 data URL. */
  url: string;
}

export const FACES: readonly Face[] = [
  { family: 'JetBrains Mono', weight: 400, unicodeRange: LATIN, url: jetbrainsLatin400 },
  { family: 'JetBrains Mono', weight: 400, unicodeRange: LATIN_EXT, url: jetbrainsLatinExt400 },
  { family: 'JetBrains Mono', weight: 500, unicodeRange: LATIN, url: jetbrainsLatin500 },
  { family: 'JetBrains Mono', weight: 500, unicodeRange: LATIN_EXT, url: jetbrainsLatinExt500 },
  { family: 'JetBrains Mono', weight: 700, unicodeRange: LATIN, url: jetbrainsLatin700 },
  { family: 'JetBrains Mono', weight: 700, unicodeRange: LATIN_EXT, url: jetbrainsLatinExt700 },
  { family: 'Orbitron', weight: 500, unicodeRange: LATIN, url: orbitronLatin500 },
  { family: 'Orbitron', weight: 700, unicodeRange: LATIN, url: orbitronLatin700 },
  { family: 'Orbitron', weight: 900, unicodeRange: LATIN, url: orbitronLatin900 },
];

/** The screen a page load starts with; null while is_onboarded has not answered. */
export type FirstScreen = 'wizard' | 'main' | null;

// The latin faces each first screen's text is drawn with (the wizard's first
// step; the main window's header, panes, stream and input). Orbitron's
// regular weight (the tabs) is drawn with its 500 face, the nearest one.
const FIRST_SCREEN_FACES: Record<'wizard' | 'main', readonly string[]> = {
  wizard: ['JetBrains Mono 400', 'Orbitron 700'],
  main: ['JetBrains Mono 400', 'JetBrains Mono 700', 'Orbitron 500', 'Orbitron 900'],
};

function key(face: Face): string {
  return `${face.family} ${face.weight}`;
}

/** The faces made before the first render: those of that screen, of both when it is not known yet. */
export function firstScreenFaces(screen: FirstScreen): Face[] {
  const wanted = new Set(screen ? FIRST_SCREEN_FACES[screen] : [...FIRST_SCREEN_FACES.wizard, ...FIRST_SCREEN_FACES.main]);
  return FACES.filter((face) => face.unicodeRange === LATIN && wanted.has(key(face)));
}

// The engine's own base64 decoder where it has one: the first screen's faces
// are decoded before the first render, when a loop over their characters
// still runs in the script engine's slowest tier.
function bytesOf(url: string): ArrayBuffer {
  const base64 = url.slice(url.indexOf(',') + 1);
  const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;
  if (typeof fromBase64 === 'function') return fromBase64.call(Uint8Array, base64).buffer as ArrayBuffer;
  const text = atob(base64);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes.buffer;
}

/** Gives the engine these faces; a no-op where it has no font loading API. */
export function addFaces(faces: readonly Face[]): void {
  if (typeof FontFace !== 'function' || typeof document === 'undefined' || !document.fonts) return;
  for (const face of faces) {
    try {
      const made = new FontFace(face.family, bytesOf(face.url), {
        weight: String(face.weight),
        style: 'normal',
        unicodeRange: face.unicodeRange,
        display: 'swap',
      });
      document.fonts.add(made);
    } catch (e) {
      // A face the engine does not take leaves its text in the next family of the stack.
      console.warn(`font ${key(face)} not added:`, e);
    }
  }
}

/**
 * Adds the first screen's faces now, and returns what adds the others: to
 * be run once that screen is painted.
 */
export function addFirstScreenFaces(screen: FirstScreen): () => void {
  const first = firstScreenFaces(screen);
  addFaces(first);
  return () => addFaces(FACES.filter((face) => !first.includes(face)));
}
