// jsdom lays nothing out; the canvas library measures its nodes and the
// viewport before it draws edges and handles. These stand-ins report a size of
// one pixel for every element and the identity transform, which is enough for
// the canvas to draw everything at the origin.
import { beforeAll } from "vitest";

class ResizeObserverStandIn {
  constructor(private readonly callback: ResizeObserverCallback) {}
  observe(target: Element) {
    this.callback([{ target } as ResizeObserverEntry], this as unknown as ResizeObserver);
  }
  unobserve() {}
  disconnect() {}
}

class DOMMatrixReadOnlyStandIn {
  m22: number;
  constructor(transform?: string) {
    const scale = transform?.match(/scale\(([\d.]+)\)/)?.[1];
    this.m22 = scale !== undefined ? Number(scale) : 1;
  }
}

export function installCanvasDomStandIns() {
  beforeAll(() => {
    globalThis.ResizeObserver = ResizeObserverStandIn as unknown as typeof ResizeObserver;
    (globalThis as Record<string, unknown>).DOMMatrixReadOnly = DOMMatrixReadOnlyStandIn;
    Object.defineProperties(globalThis.HTMLElement.prototype, {
      offsetHeight: { configurable: true, get: () => 1 },
      offsetWidth: { configurable: true, get: () => 1 },
    });
    (globalThis.SVGElement.prototype as unknown as { getBBox: () => DOMRect }).getBBox = () =>
      ({ x: 0, y: 0, width: 0, height: 0 }) as DOMRect;
  });
}
