// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { parseQrSvg } from './qr';

const svg = (body: string, vb = '0 0 57 57') =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${vb}" shape-rendering="crispEdges">${body}</svg>`;

describe('QR markup', () => {
  it('turns the module rectangles into one path', () => {
    const shape = parseQrSvg(svg('<rect x="4" y="4" width="1" height="1"/><rect x="5" y="4" width="1" height="1"/>'));
    expect(shape).toEqual({ size: 57, path: 'M4 4h1v1h-1zM5 4h1v1h-1z' });
  });

  it('keeps nothing but numbers from the markup', () => {
    const shape = parseQrSvg(
      svg(
        '<script>alert(1)</script><rect x="4" y="4" width="1" height="1" onclick="x()"/>' +
          '<rect x="javascript:1" y="1" width="1" height="1"/>' +
          '<path d="M0 0h1v1z"/><path d="M0 0 url(#x)"/><foreignObject><div>hi</div></foreignObject>',
      ),
    );
    expect(shape).toEqual({ size: 57, path: 'M4 4h1v1h-1zM0 0h1v1z' });
  });

  it('refuses markup without a square view box', () => {
    expect(parseQrSvg('<div>no svg</div>')).toBeNull();
    expect(parseQrSvg(svg('', '0 0 10 12'))).toBeNull();
    expect(parseQrSvg(svg('', 'a b c d'))).toBeNull();
  });
});
