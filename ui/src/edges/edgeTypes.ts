import type { EdgeTypes } from "@xyflow/react";
import DataEdge from "./DataEdge";

// At module scope for a stable identity, like the node type registry.
export const edgeTypes: EdgeTypes = { dataEdge: DataEdge };
