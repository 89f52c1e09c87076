// The expect-shell table's passwords rows on dash (see expect-table.mjs).
import { shellTable } from './expect-table.mjs';

shellTable('dash', 'passwords');
