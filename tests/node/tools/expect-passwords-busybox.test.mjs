// The expect-shell table's passwords rows on busybox (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('busybox', 'passwords');
