// The expect-shell table's memory rows on bash (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('bash', 'memory');
