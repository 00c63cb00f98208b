// The program answers the QR code as SVG text. The page never inserts that
// text as markup: it reads the view box and the module rectangles (or a
// path made only of straight moves) and draws them itself.

export interface QrShape {
  size: number;
  /** One path covering every dark module. */
  path: string;
}

const NUM = /^-?\d+(\.\d+)?$/;
const SAFE_PATH = /^[MmLlHhVvZz0-9.,\s-]*$/;

function attrs(tag: string): Record<string, string> {
  const out: Record<string, string> = {};
  const re = /([a-zA-Z_:][-a-zA-Z0-9_:.]*)\s*=\s*"([^"]*)"/g;
  let m: RegExpExecArray | null;
  while ((m = re.exec(tag))) out[m[1]] = m[2];
  return out;
}

export function parseQrSvg(svg: string): QrShape | null {
  if (typeof svg !== 'string') return null;
  const open = /<svg\b([^>]*)>/i.exec(svg);
  if (!open) return null;
  const vb = (attrs(open[1]).viewBox ?? '').trim().split(/[\s,]+/);
  if (vb.length !== 4 || !vb.every((v) => NUM.test(v))) return null;
  const size = Number(vb[2]);
  if (!(size > 0) || Number(vb[3]) !== size || size > 1000) return null;
  const parts: string[] = [];
  const rectRe = /<rect\b([^>]*?)\/?>/gi;
  let m: RegExpExecArray | null;
  while ((m = rectRe.exec(svg))) {
    const a = attrs(m[1]);
    const vals = [a.x ?? '0', a.y ?? '0', a.width, a.height];
    if (!vals.every((v) => v !== undefined && NUM.test(v))) continue;
    const [x, y, w, h] = vals.map(Number);
    if (w <= 0 || h <= 0) continue;
    parts.push(`M${x} ${y}h${w}v${h}h${-w}z`);
  }
  const pathRe = /<path\b([^>]*?)\/?>/gi;
  while ((m = pathRe.exec(svg))) {
    const d = attrs(m[1]).d;
    if (d && SAFE_PATH.test(d)) parts.push(d.trim());
  }
  return { size, path: parts.join('') };
}
