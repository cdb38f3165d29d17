import { BaseEdge, EdgeLabelRenderer, getSmoothStepPath } from "@xyflow/react";
import type { EdgeProps } from "@xyflow/react";
import { useState } from "react";
import type { CanvasEdge } from "../flow/canvas";
import styles from "./DataEdge.module.css";

// A selected edge is what Backspace deletes: drawn in the blue of a selected node.
const SELECTED_STROKE = "#3b82f6";

export default function DataEdge({
  id,
  sourceX,
  sourceY,
  targetX,
  targetY,
  sourcePosition,
  targetPosition,
  markerEnd,
  data,
  selected,
}: EdgeProps<CanvasEdge>) {
  // Kept while the edge is drawn, so a popup left open opens again with the
  // next run's values.
  const [popupOpen, setPopupOpen] = useState(false);
  const [path, labelX, labelY] = getSmoothStepPath({
    sourceX,
    sourceY,
    sourcePosition,
    targetX,
    targetY,
    targetPosition,
  });
  const values = data?.edgeValues ?? [];

  return (
    <>
      <BaseEdge path={path} markerEnd={markerEnd} style={{ stroke: selected ? SELECTED_STROKE : "#666", strokeWidth: 4 }} />
      {values.length > 0 && (
        <>
          <path
            d={path}
            fill="none"
            className={styles.flowingEdge}
            style={{ stroke: "#bbb", strokeWidth: 4, strokeDasharray: "12, 12" }}
          />
          <EdgeLabelRenderer>
            <div
              className={`${styles["button-edge__label"]} nodrag nopan`}
              data-testid={`edge-label-${id}`}
              style={{ transform: `translate(-50%, -50%) translate(${labelX}px, ${labelY}px)` }}
            >
              <button
                type="button"
                className="bg-white border border-gray-300 rounded px-1 text-xs"
                title={`${values.length} values`}
                onClick={() => setPopupOpen((open) => !open)}
              >
                data
              </button>
              {popupOpen && (
                <div className={styles["edge-values-popup"]} data-testid="edge-values-popup">
                  <div className={styles["edge-values-header"]}>
                    <span>Edge Values</span>
                    <button type="button" onClick={() => setPopupOpen(false)}>
                      ×
                    </button>
                  </div>
                  <div className="flex flex-col gap-1 p-2">
                    {values.map((value, i) => (
                      <textarea
                        key={i}
                        readOnly
                        className="w-full font-mono text-xs border border-gray-200 rounded p-1"
                        rows={4}
                        value={JSON.stringify(value.value, null, 2)}
                      />
                    ))}
                  </div>
                </div>
              )}
            </div>
          </EdgeLabelRenderer>
        </>
      )}
    </>
  );
}
