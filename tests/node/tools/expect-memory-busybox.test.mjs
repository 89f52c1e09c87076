// The expect-shell table's memory rows on busybox (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('busybox', 'memory');
