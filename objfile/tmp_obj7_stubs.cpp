// Temporary stand-ins for operations of other areas not merged yet.
