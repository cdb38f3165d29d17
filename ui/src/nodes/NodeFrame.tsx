// The frame every node component shares: a box, a title bar that is the node's
// drag handle, and sections of rows whose handles sit on the node's borders.
import { Handle, Position, useNodeId, useStore } from "@xyflow/react";
import type { ReactNode } from "react";

const NARROW_BOX = "bg-white rounded-md min-w-50 min-h-20 border border-gray-300";
const WIDE_BOX = "bg-white rounded-md min-h-20 border border-gray-300 min-w-[18rem] w-full";
// A selected node is what Backspace deletes: it must be seen at a glance.
const SELECTED_RING = "ring-2 ring-blue-500";

export function NodeFrame({ title, wide, children }: { title: string; wide?: boolean; children: ReactNode }) {
  const id = useNodeId();
  const selected = useStore((state) => (id !== null && state.nodeLookup.get(id)?.selected) === true);
  const box = wide ? WIDE_BOX : NARROW_BOX;
  return (
    <div className={selected ? `${box} ${SELECTED_RING}` : box} data-testid="node-frame">
      <div className="drag-handle__custom w-full">
        <h3 className="py-1 px-2">{title}</h3>
      </div>
      {children}
    </div>
  );
}

export function Section({ children }: { children: ReactNode }) {
  return (
    <>
      <div className="border-t border-gray-300" />
      <div className="flex justify-center flex-col gap-2 items-center m-2">{children}</div>
    </>
  );
}

export function NodeHandle({ kind, id }: { kind: "target" | "source"; id: string }) {
  const side = kind === "target" ? "left" : "right";
  return (
    <Handle
      type={kind}
      id={id}
      position={kind === "target" ? Position.Left : Position.Right}
      style={{ position: "absolute", [side]: "-8px" }}
    />
  );
}

export function HandleRow({ label, kind, handleId }: { label: string; kind: "target" | "source"; handleId: string }) {
  return (
    <div className="flex items-center w-full relative">
      <NodeHandle kind={kind} id={handleId} />
      <span className="text-left">{label}</span>
    </div>
  );
}
