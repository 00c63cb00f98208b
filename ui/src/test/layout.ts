// jsdom lays nothing out, but the message stream is a virtual list that puts
// into the document only the rows its view shows. This gives the stream's
// scroll area a view of a fixed size and each of its rows a fixed height, and
// lets it scroll: scrollTop stays within the content, and a change of it is
// reported with a scroll event shortly after, as a browser does; a resize
// observer reports each element's size once after it is observed, as a
// browser's does. Everything else keeps jsdom's zero sizes.

export const STREAM_VIEW = { width: 800, height: 480 };
export const ROW_HEIGHT = 24;

const isStream = (el: Element) => el.classList.contains('stream-rows');
const isStreamRow = (el: Element) => el.getAttribute('data-testid') === 'row' && el.closest('.stream-rows') !== null;

/** The content height of the stream: the height its list sets on itself. */
function contentHeight(stream: Element): number {
  const sizer = stream.firstElementChild as HTMLElement | null;
  const h = sizer ? parseFloat(sizer.style.height) : NaN;
  return Number.isFinite(h) ? h : 0;
}

function maxScrollTop(stream: Element): number {
  return Math.max(0, contentHeight(stream) - STREAM_VIEW.height);
}

export function installStreamLayout() {
  const proto = HTMLElement.prototype;
  const own = (name: string) => Object.getOwnPropertyDescriptor(proto, name) ?? Object.getOwnPropertyDescriptor(Element.prototype, name);
  const sized = (name: string, value: (el: HTMLElement) => number | undefined) => {
    const base = own(name);
    Object.defineProperty(proto, name, {
      configurable: true,
      get(this: HTMLElement) {
        return value(this) ?? (base?.get ? base.get.call(this) : 0);
      },
    });
  };
  sized('clientHeight', (el) => (isStream(el) ? STREAM_VIEW.height : undefined));
  sized('clientWidth', (el) => (isStream(el) ? STREAM_VIEW.width : undefined));
  sized('scrollHeight', (el) => (isStream(el) ? Math.max(STREAM_VIEW.height, contentHeight(el)) : undefined));
  sized('offsetHeight', (el) => (isStreamRow(el) ? ROW_HEIGHT : undefined));

  const scrollTop = Object.getOwnPropertyDescriptor(Element.prototype, 'scrollTop')!;
  Object.defineProperty(HTMLElement.prototype, 'scrollTop', {
    configurable: true,
    get(this: HTMLElement) {
      return scrollTop.get!.call(this);
    },
    set(this: HTMLElement, value: number) {
      if (!isStream(this)) {
        scrollTop.set!.call(this, value);
        return;
      }
      const before = scrollTop.get!.call(this) as number;
      const next = Math.round(Math.min(Math.max(0, value), maxScrollTop(this)));
      if (next === before) return;
      scrollTop.set!.call(this, next);
      queueMicrotask(() => this.dispatchEvent(new Event('scroll')));
    },
  });
  // Smooth or not, the move is done at once here.
  Element.prototype.scrollTo = function scrollTo(this: Element, a?: ScrollToOptions | number, b?: number) {
    const top = typeof a === 'number' ? b : a?.top;
    if (typeof top === 'number') (this as HTMLElement).scrollTop = top;
  } as Element['scrollTo'];
  if (typeof window.ResizeObserver === 'undefined') window.ResizeObserver = FixedSizeObserver;
}

/** Sizes never change here: each observed element is reported once, soon after. */
class FixedSizeObserver implements ResizeObserver {
  private readonly watched = new Set<Element>();

  constructor(private readonly callback: ResizeObserverCallback) {}

  observe(target: Element) {
    this.watched.add(target);
    queueMicrotask(() => {
      if (!this.watched.has(target)) return;
      const el = target as HTMLElement;
      const box = { blockSize: el.offsetHeight, inlineSize: el.offsetWidth };
      const entry = {
        target,
        borderBoxSize: [box],
        contentBoxSize: [box],
        devicePixelContentBoxSize: [box],
        contentRect: new DOMRect(0, 0, box.inlineSize, box.blockSize),
      } as unknown as ResizeObserverEntry;
      this.callback([entry], this);
    });
  }

  unobserve(target: Element) {
    this.watched.delete(target);
  }

  disconnect() {
    this.watched.clear();
  }
}
