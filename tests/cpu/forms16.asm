bits 16
%include "forms.inc"
