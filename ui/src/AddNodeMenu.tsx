// The canvas's add-node menu: one entry per node type the user may add, drawn
// where it was opened and moved as far as needed to lie wholly inside the
// window.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { RefObject } from "react";
import { MENU_NODE_TYPES, menuEntryText } from "./flow/canvas";

export type Point = { x: number; y: number };
type Size = { width: number; height: number };

// Where the menu opened at `point` goes so that all of it lies in the part of
// the canvas that the window shows: moved left and up from the point as far as
// needed, never past the canvas's own corner. In pixels from the canvas's
// top-left corner.
function placeInside(point: Point, canvas: DOMRect, menu: Size, view: Size): Point {
  const left = Math.max(0, -canvas.left);
  const top = Math.max(0, -canvas.top);
  const right = Math.min(canvas.right, view.width) - canvas.left;
  const bottom = Math.min(canvas.bottom, view.height) - canvas.top;
  return {
    x: Math.max(left, Math.min(point.x, right - menu.width)),
    y: Math.max(top, Math.min(point.y, bottom - menu.height)),
  };
}

interface Placement {
  point: Point;
  at: Point;
  maxHeight: number;
}

export interface AddNodeMenuProps {
  // Where the menu was opened, from the canvas's top-left corner.
  point: Point;
  canvasRef: RefObject<HTMLDivElement | null>;
  onChoose: (type: string) => void;
  // Escape, wherever the focus is: the menu takes none of its own.
  onClose: () => void;
}

export default function AddNodeMenu({ point, canvasRef, onChoose, onClose }: AddNodeMenuProps) {
  const menuRef = useRef<HTMLDivElement>(null);
  const [placement, setPlacement] = useState<Placement | null>(null);

  // Measured before the menu is painted, so it never shows outside the window.
  useLayoutEffect(() => {
    const menu = menuRef.current;
    const canvas = canvasRef.current;
    if (!menu || !canvas) return;
    const bounds = canvas.getBoundingClientRect();
    const { width, height } = menu.getBoundingClientRect();
    const view = { width: window.innerWidth, height: window.innerHeight };
    const maxHeight = Math.min(bounds.bottom, view.height) - Math.max(bounds.top, 0);
    setPlacement({ point, at: placeInside(point, bounds, { width, height }, view), maxHeight });
  }, [point, canvasRef]);
  useEffect(() => {
    const closeOnEscape = (event: KeyboardEvent) => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", closeOnEscape);
    return () => window.removeEventListener("keydown", closeOnEscape);
  }, [onClose]);

  // A menu moved to another point is measured anew at that point.
  const placed = placement && placement.point === point ? placement : null;
  const at = placed?.at ?? point;

  return (
    <div
      ref={menuRef}
      className="absolute z-20 bg-white border border-gray-300 rounded-md shadow-lg py-1 overflow-y-auto"
      style={{ left: at.x, top: at.y, maxHeight: placed && placed.maxHeight > 0 ? placed.maxHeight : undefined }}
      data-testid="add-node-menu"
    >
      {MENU_NODE_TYPES.map((type) => (
        <button
          key={type}
          type="button"
          className="block w-full text-left whitespace-nowrap px-4 py-1 hover:bg-gray-100"
          onClick={() => onChoose(type)}
        >
          {menuEntryText(type)}
        </button>
      ))}
    </div>
  );
}
