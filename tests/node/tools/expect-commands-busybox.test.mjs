// The expect-shell table's commands rows on busybox (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('busybox', 'commands');
